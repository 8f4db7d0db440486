// The window's navigation filter: which targets pass, and what a refusal logs.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/navigation_filter.hpp"

namespace zoq::shell {
namespace {

// Collects the text that capture receives from the log, so a test can check what a refusal wrote.
// capture only appends, so the text has to be emptied before each check that must see one URL's
// output alone.
std::string g_lines;
void capture(std::string_view line) { g_lines += line; }

class NavigationFilter : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        // Installed again before each test, so the errors-only filter set by one test does not
        // carry over to the next.
        core::log::install(core::log::Filter::parse(""), false);
        core::log::set_sink(capture);
    }
    void TearDown() override { core::log::set_sink(nullptr); }

    // A URL that does not parse fails the test here, so a case expecting a refusal cannot pass
    // merely because its text was malformed.
    bool filter(const std::string& url) {
        auto parsed = parse_navigation_url(url);
        EXPECT_TRUE(parsed) << url;
        return parsed && navigation_filter(*parsed);
    }
};

TEST_F(NavigationFilter, AllowsOnlyThePagesOwnOrigin) {
    struct Case {
        std::string url;
        bool allowed;
        std::string logged;  // the end of the refusal line
    };
    const Case cases[] = {
        {"zoq://app/index.html", true, ""},
        {"zoq://app/", true, ""},
        {"zoq://app/assets/index-1a2b3c4d.js?x=1#top", true, ""},
        {"zoq://app/settings/deep/path", true, ""},
        {"ZOQ://app/index.html", true, ""},  // schemes compare in lower case
        {"zoq://app:80/index.html", false, "zoq://app"},  // no default port on the app's scheme
        {"zoq://app:8080/", false, "zoq://app"},
        {"zoq://other/index.html", false, "zoq://other"},
        {"zoqposter://app/342", false, "zoqposter://app"},
        {"http://app/index.html", false, "http://app"},
        {"https://example.com/path?secret=1", false, "https://example.com"},
        {"http://127.0.0.1:9/foreign", false, "http://127.0.0.1"},
        {"http://[::1]:8080/", false, "http://[::1]"},
        {"about:blank", false, "about://"},
        {"data:text/html,<b>x</b>", false, "data://"},
        {"file:///etc/passwd", false, "file://"},
    };
    for (const auto& c : cases) {
        g_lines.clear();
        EXPECT_EQ(filter(c.url), c.allowed) << c.url;
        if (c.allowed) {
            EXPECT_EQ(g_lines, "") << c.url;
        } else {
            std::string want = "[Navigation] Refused in the app window: " + c.logged + "\n";
            EXPECT_NE(g_lines.find(want), std::string::npos) << c.url << " logged: " << g_lines;
            EXPECT_NE(g_lines.find("WARN"), std::string::npos);
            EXPECT_NE(g_lines.find("zoqplayer_lib::navigation"), std::string::npos);
        }
    }
}

TEST_F(NavigationFilter, DefaultPortOfHttpCountsAsNoPort) {
    auto with_port = parse_navigation_url("http://example.com:80/");
    ASSERT_TRUE(with_port);
    // 80 is the default for http, so it reads as unset, while 8080 below is kept.
    EXPECT_FALSE(with_port->port);
    auto other_port = parse_navigation_url("http://example.com:8080/");
    ASSERT_TRUE(other_port);
    EXPECT_EQ(other_port->port, 8080u);
}

TEST_F(NavigationFilter, RefusesWithoutTheLineWhenLoggingIsRestrictedToErrors) {
    // Refusals are logged as warnings, below this threshold, yet the URL must still be refused.
    core::log::install(core::log::Filter::parse("zoqplayer_lib::navigation=error"), false);
    EXPECT_FALSE(filter("https://example.com/"));
    EXPECT_EQ(g_lines, "");
}

TEST_F(NavigationFilter, TextsThatAreNoUrlDoNotParse) {
    // Calls the parser directly, since filter() expects its text to parse. A scheme cannot start
    // with a digit, and the last text lacks the colon.
    for (const char* text : {"", "index.html", "/index.html", "1http://x/", "http//x"})
        EXPECT_FALSE(parse_navigation_url(text)) << text;
}

}  // namespace
}  // namespace zoq::shell
