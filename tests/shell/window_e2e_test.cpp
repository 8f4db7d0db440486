// End-to-end runs of the real window under a private Xvfb server: the real
// program starts in order, creates "main" hidden and its page shows it, and
// closing the window runs the exit hook; the window test program (the real
// program with a test page and test commands) drives commands, events, the
// capability check and the navigation filter from a page in the real window.
// Waits are generous and nothing is timed: the machine may be loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "harness_client.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

constexpr auto kStart = std::chrono::seconds(120);
constexpr auto kStep = std::chrono::seconds(60);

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
    EXPECT_GT(wait_until_painted(x, shot, 1280, 800), 0.001) << "the window looks empty: " << shot;

    close_and_expect_clean_exit(program, x);
}

// On a screen smaller than the window's usual size the first window is cut
// to the monitor's work area (a 1366x768 laptop screen: 1280x768, no longer
// taller than the screen), and on a larger one it keeps 1280x800.
TEST(ProductWindow, FirstWindowFitsTheMonitorsWorkArea) {
    struct Case {
        std::string screen;
        int width, height;
    };
    for (const Case& c : {Case{"1366x768", 1280, 768}, Case{"1920x1080", 1280, 800}}) {
        SCOPED_TRACE(c.screen);
        XServer x(c.screen);
        ASSERT_TRUE(x.running());
        TempDir dir;
        Program program(ZOQ_PLAYER_PATH, x, dir.path());
        ASSERT_TRUE(program.wait_stderr_contains("[Window] Window \"main\" shown", kStart)) << program.stderr_text();
        EXPECT_NE(program.stderr_text().find("[Window] Window \"main\" created (hidden, " + std::to_string(c.width) + "x" +
                                             std::to_string(c.height)),
                  std::string::npos)
            << program.stderr_text();
        auto window = find_x_window(x.display(), "Zoq Player");
        ASSERT_TRUE(window);
        EXPECT_EQ(window->width, c.width);
        EXPECT_EQ(window->height, c.height);
        auto shot = artifact("product-window-" + c.screen + ".png");
        EXPECT_GT(wait_until_painted(x, shot, c.width, c.height), 0.001) << "the window looks empty: " << shot;
        close_and_expect_clean_exit(program, x);
    }
}

// From the moment the window maps, the screen shows the page or the colour
// the page starts with, never black: neither the video layer nor the wait
// for the web view's first frame after the map leaves the window unpainted.
// With hardware acceleration allowed (the default) and refused in the
// settings file.
TEST(ProductWindow, NoBlackFrameOnceTheWindowIsMapped) {
    for (bool gpu : {true, false}) {
        SCOPED_TRACE(gpu ? "hardware acceleration allowed" : "hardware acceleration off");
        XServer x;
        ASSERT_TRUE(x.running());
        TempDir dir;
        if (!gpu) {
            std::filesystem::create_directories(dir.path() / "data" / "app.zoqplayer.desktop");
            std::ofstream(dir.path() / "data" / "app.zoqplayer.desktop" / "settings.json")
                << "{\"hardware_acceleration\": false}";
        }
        Program program(ZOQ_PLAYER_PATH, x, dir.path());
        auto deadline = std::chrono::steady_clock::now() + kStart;
        std::optional<XWindow> window;
        while (std::chrono::steady_clock::now() < deadline && !(window && window->viewable)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            window = find_x_window(x.display(), "Zoq Player");
        }
        ASSERT_TRUE(window && window->viewable) << program.stderr_text();

        // Screens until the page's content is drawn; each one has its colour.
        const auto shot = artifact(gpu ? "first-frames.png" : "first-frames-gpu-off.png");
        bool page = false;
        for (int i = 0; i < 100 && !page; ++i) {
            ASSERT_TRUE(screenshot(x.display(), shot));
            double mean = picture_mean(shot, 0, 0, 1280, 800);
            ASSERT_GT(mean, 0.02) << "a black window after it mapped (screen " << i << "): " << shot;
            page = picture_spread(shot, 1280, 800) > 0.001;
        }
        EXPECT_TRUE(page) << "the page was never drawn: " << shot;
        close_and_expect_clean_exit(program, x);
    }
}

// The web view's local storage of the page's origin, as WebKit keeps it.
std::filesystem::path page_storage(const std::filesystem::path& root) {
    return root / "data" / "app.zoqplayer.desktop" / "webview" / "localstorage" / "zoq_app_0.localstorage";
}

// The stored value of key (WebKit keeps values as UTF-16 text), or "(none)".
std::string stored_value(const std::filesystem::path& file, const std::string& key) {
    sqlite3* db = nullptr;
    std::string out = "(none)";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
                int n = sqlite3_column_bytes(st, 0);
                out.clear();
                for (int i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char>(p[i]));  // ASCII codes only
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

void store_value(const std::filesystem::path& file, const std::string& key, const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string utf16;
    for (char c : value) utf16 += std::string{c, '\0'};
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ItemTable (key, value) VALUES (?, ?)", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, utf16.data(), static_cast<int>(utf16.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The page stores the language in force and, at the next start, the stored
// choice wins over the system's language: a switch survives a restart.
TEST(ProductWindow, StoredLanguageSurvivesARestart) {
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    const auto storage = page_storage(dir.path());
    {
        Program program(ZOQ_PLAYER_PATH, x, dir.path());
        ASSERT_TRUE(program.wait_stderr_contains("[Window] Window \"main\" shown", kStart)) << program.stderr_text();
        close_and_expect_clean_exit(program, x);
    }
    std::string detected = stored_value(storage, "zoq_language");
    ASSERT_NE(detected, "(none)") << "the page stored no language in " << storage;
    // What the language button writes when the user switches to the other language.
    const std::string chosen = detected.rfind("fr", 0) == 0 ? "en" : "fr";
    store_value(storage, "zoq_language", chosen);
    {
        Program program(ZOQ_PLAYER_PATH, x, dir.path());
        ASSERT_TRUE(program.wait_stderr_contains("[Window] Window \"main\" shown", kStart)) << program.stderr_text();
        close_and_expect_clean_exit(program, x);
    }
    EXPECT_EQ(stored_value(storage, "zoq_language"), chosen);
}

// The loading screen's text is drawn in the embedded Inter: the engine fetches
// a web font only to draw text with it, and every font file it fetched came
// from the app's own scheme; the page's style sheet names no font anywhere
// else (and the policy's font-src admits only the page's origin).
TEST(ProductWindow, LoadingScreenIsDrawnInTheEmbeddedFonts) {
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    Program program(ZOQ_PLAYER_PATH, x, dir.path(), {"ZOQ_LOG=zoqplayer_lib::shell=debug"});
    ASSERT_TRUE(program.wait_stderr_contains("[Window] Window \"main\" shown", kStart)) << program.stderr_text();
    const std::regex inter(R"(\[Shell\] App file /assets/inter-latin-400-normal-[^ ]+\.woff2 answered 200)");
    ASSERT_TRUE(program.wait_stderr([&](const std::string& log) { return std::regex_search(log, inter); }, kStep))
        << "the loading screen's font was never fetched\n" << program.stderr_text();
    close_and_expect_clean_exit(program, x);

    const std::regex served(R"(\[Shell\] App file (\S+) answered (\d+))");
    std::string log = program.stderr_text();
    int fonts = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), served); it != std::sregex_iterator(); ++it) {
        const std::string path = (*it)[1];
        EXPECT_EQ((*it)[2], "200") << path;
        if (path.ends_with(".woff2") || path.ends_with(".woff")) ++fonts;
    }
    EXPECT_GT(fonts, 0);

    // The built style sheet (what the program embeds): every font face's
    // source is a file of the page's own origin.
    int faces = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ZOQ_SOURCE_DIR) / "ui/dist/assets")) {
        if (entry.path().extension() != ".css") continue;
        std::ifstream in(entry.path());
        std::string css((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::regex face(R"(@font-face\{[^}]*\})"), source(R"(url\(([^)]*)\))");
        for (auto f = std::sregex_iterator(css.begin(), css.end(), face); f != std::sregex_iterator(); ++f) {
            ++faces;
            const std::string block = (*f)[0];
            for (auto u = std::sregex_iterator(block.begin(), block.end(), source); u != std::sregex_iterator(); ++u)
                EXPECT_EQ(std::string((*u)[1]).rfind("/assets/", 0), 0u) << block;
        }
    }
    EXPECT_GT(faces, 0);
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
    for (const char* expected : {"show the window", "command reply", "large reply", "encoded reply", "reply in parts",
                                 "reply parts released", "forged reply part refused", "reply parts joined", "dispatcher inline command",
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
