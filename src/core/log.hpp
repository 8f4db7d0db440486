// Process-wide logger: records with a level, a target ("zoqplayer_lib::<module>")
// and a message go to standard error with millisecond time stamps. Filter
// directives come from ZOQ_LOG, the colour style from ZOQ_LOG_STYLE.
// Each source file names its target once (or includes its folder's
// log_target.hpp, which names the target most of the folder's files share):
//     namespace { constexpr std::string_view kLogTarget = "zoqplayer_lib::storage"; }
// and then logs with LOG_INFO("[Storage] ... {}", x); arguments of a disabled
// record are never formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoq::core::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// Root target of the player controller: its records below Info are always dropped.
inline constexpr std::string_view kPlayerControllerTarget = "mpv_controller";

// The parsed form of the filter variable: the default level (always Info, a
// bare level in the variable is replaced) and per-target directives.
struct Filter {
    struct Directive {
        std::string target;
        Level level;
    };
    Level default_level = Level::Info;
    std::vector<Directive> directives;

    static Filter parse(std::string_view text);
    // The level in force for a target: the longest directive whose name is the
    // target or a "::"-prefix of it, else the default.
    Level level_for(std::string_view target) const;
    // The most verbose level any directive allows.
    Level max_level() const;
};

// True for the player controller's own records below Info.
bool is_silenced(Level level, std::string_view target);

// Installs the logger from the environment. False when one is installed already.
bool init_logging();
// Installs a logger from explicit settings (tests); replaces any earlier one.
void install(Filter filter, bool colour);
// Where records go; the default writes to standard error. Tests capture lines.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

extern std::atomic<int> g_max_level;

bool enabled_slow(Level level, std::string_view target);
inline bool enabled(Level level, std::string_view target) {
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) &&
           enabled_slow(level, target);
}
void write(Level level, std::string_view target, std::string_view message);

}  // namespace zoq::core::log

#define ZOQ_LOG_AT(level, target, ...)                                              \
    do {                                                                            \
        if (::zoq::core::log::enabled((level), (target)))                           \
            ::zoq::core::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_ERROR(...) ZOQ_LOG_AT(::zoq::core::log::Level::Error, kLogTarget, __VA_ARGS__)
#define LOG_WARN(...) ZOQ_LOG_AT(::zoq::core::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define LOG_INFO(...) ZOQ_LOG_AT(::zoq::core::log::Level::Info, kLogTarget, __VA_ARGS__)
#define LOG_DEBUG(...) ZOQ_LOG_AT(::zoq::core::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define LOG_TRACE(...) ZOQ_LOG_AT(::zoq::core::log::Level::Trace, kLogTarget, __VA_ARGS__)
