// From a fresh start to a registered Xtream source in the real window, and
// the resume at the next start: the session test program (app/session_main.cpp)
// types a fake panel's account into the product page's source form; the page
// has the back end ingest the panel's catalogue and shows the main interface
// with its sidebar. Started again on the same data, the program goes straight
// to the main interface, without the form and without asking the panel for
// any list. Waits are generous and nothing is timed: the machine may be loaded.
#include <gtest/gtest.h>

#include "fake_panel.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

std::size_t list_requests(const FakePanel& panel) {
    std::size_t n = 0;
    for (const char* action : {"get_vod_streams", "get_series", "get_live_streams"}) n += panel.requests(action).size();
    return n;
}

// Waits for the page's report, then saves what the window shows.
nlohmann::json run_until_main(Program& program, const XServer& x, const std::string& shot) {
    nlohmann::json line = wait_report(program, "session", std::chrono::seconds(300));
    if (line.is_null() || line["results"].size() != 1) return nlohmann::json();
    // The sidebar is laid out; the picture waits until it is painted.
    EXPECT_GT(wait_until_painted(x.display(), artifact(shot), 1280, 800), 0.001)
        << "the window looks empty: " << artifact(shot);
    return line["results"][0];
}

void close_window(Program& program, const XServer& x) {
    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(60))) << program.stderr_text();
}

TEST(SessionInWindow, RegisteredSourceOpensTheMainInterfaceAndTheNextStartResumesIt) {
    XServer x;
    ASSERT_TRUE(x.running());
    KeyringSession keyring;
    TempDir dir;
    FakePanel panel({.movies = 400, .series = 60, .live = 90});
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PANEL_HOST=" + panel.host());
    env.push_back("ZOQ_TEST_PANEL_USER=" + panel.options().username);
    env.push_back("ZOQ_TEST_PANEL_PASS=" + panel.options().password);
    {
        Program program(ZOQ_SHELL_SESSION_APP_PATH, x, dir.path(), env);
        nlohmann::json result = run_until_main(program, x, "session-window-main.png");
        ASSERT_TRUE(result.is_object()) << "no report from the page\n" << program.stderr_text();
        ASSERT_FALSE(result.contains("error")) << result.dump();
        EXPECT_EQ(result["sawForm"], true);
        EXPECT_EQ(result["submitted"], true);
        EXPECT_GE(result["buttons"].get<int>(), 5) << "the sidebar has its tabs and the logout button";
        EXPECT_EQ(panel.requests("get_vod_streams").size(), 1u);
        close_window(program, x);
    }
    const std::size_t lists_before = list_requests(panel);
    {
        Program program(ZOQ_SHELL_SESSION_APP_PATH, x, dir.path(), env);
        nlohmann::json result = run_until_main(program, x, "session-window-resumed.png");
        ASSERT_TRUE(result.is_object()) << "no report from the page\n" << program.stderr_text();
        EXPECT_EQ(result["sawForm"], false) << "the resumed session showed the source form\n"
                                         << program.stdout_text() << program.stderr_text();
        EXPECT_EQ(result["submitted"], false);
        EXPECT_EQ(list_requests(panel), lists_before) << "the resume asked the panel for a list";
        close_window(program, x);
    }
}

}  // namespace
}  // namespace zoq::test
