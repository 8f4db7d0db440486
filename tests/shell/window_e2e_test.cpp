// End-to-end runs of the real window under a private Xvfb server: the real
// program starts in order, creates "main" hidden and its page shows it, and
// closing the window runs the exit hook; the window test program (the real
// program with a test page and test commands) drives commands, events, the
// capability check and the navigation filter from a page in the real window.
// Waits are generous and nothing is timed: the machine may be loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "harness_client.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

constexpr auto kStart = std::chrono::seconds(120);
constexpr auto kStep = std::chrono::seconds(60);

std::filesystem::path artifact(const std::string& name) {
    return std::filesystem::path(ZOQ_BINARY_DIR) / "test-artifacts" / name;
}

// Positions of the lines in order; each must be found after the previous.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n--- log ---\n" << log;
        at = found + line.size();
    }
}

// Closes the window as a user would and expects a clean end with the exit hook.
void close_and_expect_clean_exit(Program& program, const XServer& x) {
    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    auto status = program.wait_exit(kStep);
    ASSERT_TRUE(status) << "the program did not end after its window closed\n" << program.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    expect_in_order(program.stderr_text(), {"[Window] Window \"main\" closed", "[App] Exit: closing every database",
                                            "[App] Databases closed"});
}

nlohmann::json report(Program& program, const std::string& phase) { return wait_report(program, phase, kStart); }

TEST(ProductWindow, StartsInOrderShowsItsPageAndEndsWhenClosed) {
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    Program program(ZOQ_PLAYER_PATH, x, dir.path());

    ASSERT_TRUE(program.wait_stderr_contains("[Window] Window \"main\" shown", kStart)) << program.stderr_text();
    std::string log = program.stderr_text();
    expect_in_order(log, {
                             "[Shell] URI scheme zoqposter registered",
                             "[App] Application context ready",
                             "[Shell] Plug-ins installed in order: window, event, app, process, os, opener, "
                             "zoq-android, updater, mpv",
                             "[App] hardware_acceleration = true",
                             "[Window] Window \"main\" created (hidden, 1280x800, GPU allowed)",
                             "[Window] Window \"main\" shown",
                         });
    EXPECT_EQ(log.find("--disable-gpu"), std::string::npos);

    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->viewable);
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 800);

    // The page draws something other than a flat colour: give it a moment to paint.
    auto shot = artifact("product-window.png");
    double spread = 0;
    for (int i = 0; i < 40 && spread <= 0.001; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(screenshot(x.display(), shot));
        spread = picture_spread(shot, 1280, 800);
    }
    EXPECT_GT(spread, 0.001) << "the window looks empty: " << shot;

    close_and_expect_clean_exit(program, x);
}

TEST(ProductWindow, TerminationSignalRunsTheExitHook) {
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    Program program(ZOQ_PLAYER_PATH, x, dir.path());
    ASSERT_TRUE(program.wait_stderr_contains("[Window] Window \"main\" shown", kStart)) << program.stderr_text();
    program.send_signal(SIGTERM);
    auto status = program.wait_exit(kStep);
    ASSERT_TRUE(status) << program.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    expect_in_order(program.stderr_text(), {"[Shell] Termination signal received", "[App] Exit: closing every database",
                                            "[App] Databases closed"});
}

TEST(TestPageInWindow, CommandsEventsRefusalsAndNavigationFilter) {
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    Program program(ZOQ_SHELL_TEST_APP_PATH, x, dir.path());

    nlohmann::json checks = report(program, "checks");
    ASSERT_TRUE(checks.is_object()) << "no report from the test page\n" << program.stderr_text();
    std::vector<std::string> names;
    for (const auto& c : checks["results"]) {
        names.push_back(c.value("name", ""));
        EXPECT_TRUE(c.value("ok", false)) << c.dump();
    }
    for (const char* expected : {"show the window", "command reply", "large reply", "encoded reply", "dispatcher inline command",
                                 "events from a worker arrive in order", "unlisten stops delivery",
                                 "ungranted command", "granted command without handler",
                                 "zoq-android has no commands", "argument error", "forged call refused",
                                 "content-security policy applied", "inner size"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << "check not run: " << expected;

    // The page then asks for a foreign address: refused, logged with its
    // scheme and host only, and the page stays.
    ASSERT_TRUE(program.wait_stderr_contains("[Navigation] Refused in the app window: http://127.0.0.1\n", kStep))
        << program.stderr_text();
    EXPECT_EQ(program.stderr_text().find("foreign/page"), std::string::npos);
    nlohmann::json after = report(program, "after-navigation");
    ASSERT_TRUE(after.is_object()) << program.stderr_text();
    EXPECT_TRUE(after["results"][0].value("ok", false)) << after.dump();

    ASSERT_TRUE(screenshot(x.display(), artifact("test-page-window.png")));
    close_and_expect_clean_exit(program, x);
}

}  // namespace
}  // namespace zoq::test
