// The logger behind LOG_* : parses ZOQ_LOG / ZOQ_LOG_STYLE, filters by target,
// drops the player controller's chatty records and writes one line per record
// to standard error. Calls nothing else of the back end.
#include "core/log.hpp"
#include "core/enum_texts.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace zoq::core::log {

// Decides which log records pass and writes those as single lines to a sink. install publishes an
// immutable State and the most verbose level its filter allows; enabled compares a record with
// that number first and asks enabled_slow for the target's own level only when it passes. write
// repeats the check, formats the line on the calling thread and holds a mutex only around the
// sink. Until install runs, the state is null and no record passes.
std::atomic<int> g_max_level{0};

namespace {

struct State {
    Filter filter;
    bool colour = false;
};

std::mutex g_write_mutex;
std::shared_ptr<const State> g_state;  // replaced only by install()
std::atomic<bool> g_installed{false};

void stderr_sink(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}
std::atomic<Sink> g_sink{&stderr_sink};

// A directive covers its own target and the modules under it: "a" matches "a" and "a::b" but not
// "ab", since whatever follows the prefix must begin with "::".
bool target_matches(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
        return false;
    return target.size() == directive.size() ||
           target.substr(directive.size(), 2) == "::";
}

// The returned pointer keeps its snapshot alive while install swaps in another.
std::shared_ptr<const State> state() { return std::atomic_load(&g_state); }

}  // namespace

namespace {

// Each level's word in log lines and filter directives (read back in any
// case), and the terminal colour of its lines.
struct LevelTexts {
    Level value;
    std::string_view name;
    std::string_view colour;
};
constexpr LevelTexts kLevels[] = {
    {Level::Off, "OFF", "\x1b[36m"},     {Level::Error, "ERROR", "\x1b[31m"}, {Level::Warn, "WARN", "\x1b[33m"},
    {Level::Info, "INFO", "\x1b[32m"},   {Level::Debug, "DEBUG", "\x1b[34m"}, {Level::Trace, "TRACE", "\x1b[36m"},
};

}  // namespace

std::string_view level_name(Level level) { return enum_row(kLevels, level).name; }

std::optional<Level> parse_level(std::string_view text) {
    return enum_value(kLevels, &LevelTexts::name, text, iequals);
}

// In "debug, a=warn, b" the first part is dropped, a gets Warn and b gets Trace. Only the first
// "=" splits a part, so "a=b=warn" is ignored.
Filter Filter::parse(std::string_view text) {
    Filter f;
    // Directives are comma-separated: "LEVEL" or "target=LEVEL" (or a bare
    // target, which enables it fully). A bare level never changes the default.
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (parse_level(part)) continue;  // bare level: the default stays Info
            f.directives.push_back({std::string(part), Level::Trace});
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (target.empty() || !level) continue;  // malformed directive: ignored
        f.directives.push_back({std::string(target), *level});
    }
    return f;
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        // Among equally long matches the later one wins, so "a=warn,a=debug" gives Debug.
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    }
    return best ? best->level : default_level;
}

// The result never falls below default_level, even when the directives are all stricter.
Level Filter::max_level() const {
    Level m = default_level;
    for (const auto& d : directives)
        if (static_cast<int>(d.level) > static_cast<int>(m)) m = d.level;
    return m;
}

// Higher numbers are more verbose: Debug (4) is dropped, Info (3) is not. enabled_slow asks this
// first, so no directive can bring such records back.
bool is_silenced(Level level, std::string_view target) {
    return static_cast<int>(level) > static_cast<int>(Level::Info) &&
           target_matches(kPlayerControllerTarget, target);
}

void install(Filter filter, bool colour) {
    auto s = std::make_shared<State>();
    s->filter = std::move(filter);
    s->colour = colour;
    // Read before the move below, which leaves s null.
    int max = static_cast<int>(s->filter.max_level());
    std::atomic_store(&g_state, std::shared_ptr<const State>(std::move(s)));
    g_max_level.store(max);
    g_installed.store(true);
}

bool init_logging() {
    if (g_installed.load()) return false;
    const char* directives = std::getenv("ZOQ_LOG");
    const char* style = std::getenv("ZOQ_LOG_STYLE");
    bool colour;
    // An unset or unknown style falls through to the terminal check.
    std::string_view st = style ? style : "auto";
    if (st == "always") colour = true;
    else if (st == "never") colour = false;
    else colour = isatty(STDERR_FILENO) == 1;
    install(Filter::parse(directives ? directives : ""), colour);
    return true;
}

void set_sink(Sink sink) { g_sink.store(sink ? sink : &stderr_sink); }

bool enabled_slow(Level level, std::string_view target) {
    if (is_silenced(level, target)) return false;
    auto s = state();
    if (!s) return false;
    return static_cast<int>(level) <= static_cast<int>(s->filter.level_for(target));
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    auto s = state();
    using namespace std::chrono;
    auto now = system_clock::now();
    // strftime has no milliseconds, so the remainder is added separately: 1234567 ms since the
    // epoch gives .567.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string_view colour_on, colour_off;
    if (s && s->colour) {
        colour_on = enum_row(kLevels, level).colour;
        colour_off = "\x1b[0m";
    }
    std::string line = fmt::format("[{}.{:03}Z {}{:<5}{} {}] {}\n", stamp, ms, colour_on,
                                   level_name(level), colour_off, target, message);
    // Held for one whole line, so lines from several threads do not mix. The mutex is not
    // recursive: a sink that itself logs an enabled record would deadlock.
    std::lock_guard<std::mutex> lock(g_write_mutex);
    g_sink.load()(line);
}

}  // namespace zoq::core::log
