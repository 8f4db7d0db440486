// The log filter: default Info whatever a bare level says, per-target
// directives, and the player controller's records below Info always dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

using zoq::core::log::Filter;
using zoq::core::log::Level;

namespace {

struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool expected;
};

bool passes(const Filter& f, Level level, const char* target) {
    return !zoq::core::log::is_silenced(level, target) &&
           static_cast<int>(level) <= static_cast<int>(f.level_for(target));
}

TEST(LogFilter, DirectivesTable) {
    const std::vector<Case> cases = {
        // Variable absent: Info and above of every target, no Debug.
        {"", "zoqplayer_lib::ingestion", Level::Info, true},
        {"", "zoqplayer_lib::ingestion", Level::Warn, true},
        {"", "zoqplayer_lib::ingestion", Level::Debug, false},
        {"", "zoqplayer_lib", Level::Error, true},
        // A bare Debug does not change the default.
        {"debug", "zoqplayer_lib::dns", Level::Debug, false},
        {"trace", "zoqplayer_lib::dns", Level::Info, true},
        // Named-target directives apply as written, to the target and its children.
        {"zoqplayer_lib::dns=debug", "zoqplayer_lib::dns", Level::Debug, true},
        {"zoqplayer_lib::dns=debug", "zoqplayer_lib::dns::doh", Level::Debug, true},
        {"zoqplayer_lib::dns=debug", "zoqplayer_lib::dnsx", Level::Debug, false},
        {"zoqplayer_lib::dns=debug", "zoqplayer_lib::http", Level::Debug, false},
        {"zoqplayer_lib::dns=debug", "zoqplayer_lib::http", Level::Info, true},
        {"zoqplayer_lib=warn", "zoqplayer_lib::http", Level::Info, false},
        {"zoqplayer_lib=warn,zoqplayer_lib::http=info", "zoqplayer_lib::http", Level::Info, true},
        {"zoqplayer_lib=error", "zoqplayer_lib::navigation", Level::Warn, false},
        {" debug , zoqplayer_lib::storage = trace ", "zoqplayer_lib::storage", Level::Trace, true},
        // The player controller's root target: Debug and Trace always dropped.
        {"mpv_controller=trace", "mpv_controller", Level::Debug, false},
        {"mpv_controller=trace", "mpv_controller::ipc", Level::Trace, false},
        {"mpv_controller=trace", "mpv_controller", Level::Info, true},
        {"", "mpv_controller::ipc", Level::Warn, true},
        {"mpv_controller_x=debug", "mpv_controller_x", Level::Debug, true},
    };
    for (const auto& c : cases) {
        Filter f = Filter::parse(c.directives);
        EXPECT_EQ(passes(f, c.level, c.target), c.expected) << "directives '" << c.directives << "' target " << c.target
                                                            << " level " << zoq::core::log::level_name(c.level);
    }
}

// Each level's word in lines, and the words directives read back in any case.
TEST(LogFilter, LevelWordsBothWays) {
    const struct {
        Level level;
        const char* name;
    } cases[] = {
        {Level::Off, "OFF"},   {Level::Error, "ERROR"}, {Level::Warn, "WARN"},
        {Level::Info, "INFO"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zoq::core::log::level_name(c.level), c.name);
        EXPECT_EQ(zoq::core::log::parse_level(c.name), c.level) << c.name;
    }
    EXPECT_EQ(zoq::core::log::parse_level("warn"), Level::Warn);
    EXPECT_EQ(zoq::core::log::parse_level("DeBuG"), Level::Debug);
    for (const char* bad : {"", "warning", "verbose", "info "})
        EXPECT_EQ(zoq::core::log::parse_level(bad), std::nullopt) << bad;
}

TEST(LogFilter, MaxLevelFollowsDirectives) {
    EXPECT_EQ(Filter::parse("").max_level(), Level::Info);
    EXPECT_EQ(Filter::parse("trace").max_level(), Level::Info);
    EXPECT_EQ(Filter::parse("zoqplayer_lib::dns=debug").max_level(), Level::Debug);
}

std::vector<std::string>* g_lines;
void capture(std::string_view line) { g_lines->emplace_back(line); }

TEST(LogFilter, LineCarriesMillisecondStampLevelAndTarget) {
    std::vector<std::string> lines;
    g_lines = &lines;
    zoq::core::log::set_sink(&capture);
    zoq::core::log::install(Filter::parse(""), false);
    constexpr std::string_view kLogTarget = "zoqplayer_lib::navigation";
    LOG_WARN("[Navigation] Refused in the app window: {}://{}", "https", "example.org");
    LOG_DEBUG("[Navigation] not shown {}", 1);
    zoq::core::log::set_sink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // [2026-12-15T03:22:46.123Z WARN  zoqplayer_lib::navigation] message
    EXPECT_TRUE(lines[0].size() > 26 && lines[0][20] == '.' && lines[0][24] == 'Z') << lines[0];
    EXPECT_NE(lines[0].find("WARN  zoqplayer_lib::navigation] [Navigation] Refused in the app window: "
                            "https://example.org\n"),
              std::string::npos)
        << lines[0];
}

}  // namespace
