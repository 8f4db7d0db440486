// The settings' flows that end outside the page, in the real window: the
// hardware-acceleration switch and the full reset each restart the program
// (the same process runs itself again), and the update banner answers a
// manifest served over HTTPS on 127.0.0.1 and signed at test time. The
// settings test program (app/settings_main.cpp) walks the product page and
// stops at each screen the test looks at. Waits are generous and nothing is
// timed: the machine may be loaded.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <sstream>

#include "core/app.hpp"
#include "fake_panel.hpp"
#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "minisign_key.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
constexpr auto kLong = std::chrono::seconds(300);

// The product's version with its patch number raised by one.
std::string next_version() {
    int major = 0, minor = 0, patch = 0;
    std::sscanf(std::string(core::kVersion).c_str(), "%d.%d.%d", &major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch + 1);
}

// One window test: its X server, keyring, data folders and the fake panel
// whose account the walk types.
struct Walk {
    XServer x;
    KeyringSession keyring;
    TempDir dir;
    FakePanel panel{{.movies = 60, .series = 10, .live = 20}};
    fs::path screens = dir.path() / "screens";
    std::string shots = "settings-window-";  // the screenshots' name prefix

    std::vector<std::string> env(const std::string& mode) {
        fs::create_directories(screens);
        std::vector<std::string> e = keyring.env();
        e.push_back("ZOQ_TEST_SETTINGS_MODE=" + mode);
        e.push_back("ZOQ_TEST_SCREEN_DIR=" + screens.string());
        e.push_back("ZOQ_TEST_PANEL_HOST=" + panel.host());
        e.push_back("ZOQ_TEST_PANEL_USER=" + panel.options().username);
        e.push_back("ZOQ_TEST_PANEL_PASS=" + panel.options().password);
        return e;
    }
    fs::path app_data() const { return dir.path() / "data" / std::string(core::kAppIdentifier); }
    fs::path posters() const { return dir.path() / "cache" / std::string(core::kAppIdentifier) / "posters"; }

    // Waits for the walk's stop, saves the screen, lets the walk go on.
    nlohmann::json look(Program& program, const std::string& phase, const std::function<void()>& before = {}) {
        nlohmann::json line = wait_report(program, phase, kLong);
        if (line.is_null()) {
            ADD_FAILURE() << "no report " << phase << "\n" << program.stderr_text();
            return nlohmann::json::object();
        }
        if (before) before();
        const fs::path shot = artifact(shots + phase + ".png");
        // A restarted window is shown once its page has drawn the first screen.
        EXPECT_GT(wait_until_painted(x.display(), shot, 1280, 800), 0.001) << "the window looks empty: " << shot;
        std::ofstream(screens / (phase + ".done")).put('\n');
        return line["results"][0];
    }
};

void close_window(Program& program, const XServer& x) {
    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(60))) << program.stderr_text();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the restarted run wrote: stderr from its start marker on.
std::string second_run(Program& program) {
    const std::string err = program.stderr_text();
    const std::size_t at = err.find("ZOQ-TEST-RUN 2");
    return at == std::string::npos ? std::string() : err.substr(at);
}

TEST(SettingsInWindow, HardwareAccelerationSwitchRestartsTheProgramWithTheWebViewOffTheGpu) {
    Walk walk;
    ASSERT_TRUE(walk.x.running());
    Program program(ZOQ_SHELL_SETTINGS_APP_PATH, walk.x, walk.dir.path(), walk.env("hwaccel"));
    const int pid = program.pid();

    nlohmann::json dialog = walk.look(program, "hw-dialog");
    EXPECT_EQ(dialog["checked"], true);
    EXPECT_NE(dialog.value("text", "").find("Restart"), std::string::npos) << dialog.dump();
    EXPECT_NE(program.stderr_text().find("[App] hardware_acceleration = true"), std::string::npos);

    ASSERT_TRUE(program.wait_stderr_contains("ZOQ-TEST-RUN 2", std::chrono::seconds(120)))
        << "the program did not start again\n" << program.stderr_text();
    EXPECT_EQ(program.pid(), pid);
    EXPECT_FALSE(program.wait_exit(std::chrono::seconds(0))) << "a restart, not an exit";
    EXPECT_NE(read_text(walk.app_data() / "settings.json").find("\"hardware_acceleration\": false"), std::string::npos)
        << read_text(walk.app_data() / "settings.json");

    nlohmann::json after = walk.look(program, "after-restart");
    EXPECT_EQ(after["checked"], false) << "the switch after the restart";
    const std::string restarted = second_run(program);
    EXPECT_NE(restarted.find("[App] hardware_acceleration = false"), std::string::npos) << restarted;
    EXPECT_NE(restarted.find("GPU disabled"), std::string::npos) << "the window was built with the GPU\n" << restarted;
    close_window(program, walk.x);
}

TEST(SettingsInWindow, FullResetFromTheDataSectionRestartsOnTheFirstScreenWithTheDeviceEmptied) {
    Walk walk;
    ASSERT_TRUE(walk.x.running());
    Program program(ZOQ_SHELL_SETTINGS_APP_PATH, walk.x, walk.dir.path(), walk.env("reset"));

    // A thumbnail in the poster cache, to see the reset take it away.
    fs::create_directories(walk.posters());
    std::ofstream(walk.posters() / "0123456789abcdef.webp") << "thumbnail";
    std::string guest;
    auto files_of_guest = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(walk.dir.path() / "data"))
            if (!guest.empty() && e.path().filename().string().find(guest) != std::string::npos)
                found.push_back(e.path().filename().string());
        return found;
    };
    nlohmann::json dialog = walk.look(program, "reset-dialog");
    guest = dialog.value("guest", "");
    ASSERT_FALSE(guest.empty()) << dialog.dump();
    EXPECT_FALSE(files_of_guest().empty()) << "the guest's database is not in the data folder";

    ASSERT_TRUE(program.wait_stderr_contains("ZOQ-TEST-RUN 2", std::chrono::seconds(120)))
        << "the program did not start again\n" << program.stderr_text();
    nlohmann::json after = walk.look(program, "after-reset");
    EXPECT_EQ(after["state"], "SupabaseAuthPage") << "the first screen after the reset: " << after.dump();
    for (const auto& key : after["keys"]) {
        const std::string k = key.get<std::string>();
        EXPECT_EQ(k.find("guest"), std::string::npos) << "the guest's key " << k << " survived the reset";
    }
    EXPECT_TRUE(files_of_guest().empty()) << "left: " << nlohmann::json(files_of_guest()).dump();
    EXPECT_FALSE(fs::exists(walk.posters() / "0123456789abcdef.webp")) << "the poster cache kept its thumbnail";
    close_window(program, walk.x);
}

// A fixture update service on 127.0.0.1 over HTTPS, serving one manifest.
struct UpdateService {
    std::string manifest;
    FixtureHttpServer server{[this](const FixtureRequest&) { return Reply::text(200, manifest, "application/json"); },
                             {true, "127.0.0.1"}};

    UpdateService(const TestKey& signer, const std::string& version) {
        manifest = nlohmann::json{{"version", version},
                                  {"notes", "Fixes"},
                                  {"platforms",
                                   {{"linux-x86_64",
                                     {{"url", "https://127.0.0.1/installer"},
                                      {"signature", signer.signature("Zoq Player_" + version + "_amd64.AppImage")}}}}}}
                       .dump();
    }
    std::vector<std::string> env(const TestKey& trusted) const {
        return {"ZOQ_TEST_UPDATER_ENDPOINT=" + server.url("/updates/latest.json"),
                "ZOQ_TEST_UPDATER_PUBKEY=" + trusted.pubkey_config(),
                "ZOQ_TEST_CA_FILE=" + TestCa::shared().ca_file().string()};
    }
};

TEST(SettingsInWindow, UpdateBannerOffersASignedReleaseAndABadlySignedOneShowsOnlyTheCheckError) {
    const TestKey trusted;
    const std::string version = next_version();
    {
        // Signed with the updater's key: the automatic check offers it.
        Walk walk;
        walk.shots = "settings-window-signed-";
        ASSERT_TRUE(walk.x.running());
        UpdateService service(trusted, version);
        std::vector<std::string> env = walk.env("update");
        for (auto& e : service.env(trusted)) env.push_back(e);
        Program program(ZOQ_SHELL_SETTINGS_APP_PATH, walk.x, walk.dir.path(), env);
        nlohmann::json banner = walk.look(program, "update-banner");
        const std::string text = banner.value("text", "");
        EXPECT_NE(text.find("Update available"), std::string::npos) << text;
        EXPECT_NE(text.find("Version " + version + " is ready"), std::string::npos) << text;
        EXPECT_EQ(banner["buttons"], 2) << "Update now and Later";
        EXPECT_GE(service.server.requests().size(), 1u);
        close_window(program, walk.x);
    }
    {
        // Signed by another key: the automatic check fails without a trace,
        // and a manual check from the settings shows the check error only.
        Walk walk;
        walk.shots = "settings-window-badly-signed-";
        ASSERT_TRUE(walk.x.running());
        UpdateService service(TestKey(), version);
        std::vector<std::string> env = walk.env("update-manual");
        for (auto& e : service.env(trusted)) env.push_back(e);
        Program program(ZOQ_SHELL_SETTINGS_APP_PATH, walk.x, walk.dir.path(), env);
        walk.look(program, "about", [&] {
            // The automatic check has asked and had its answer.
            for (int i = 0; i < 600 && service.server.requests().empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(service.server.requests().empty()) << "no automatic check";
            std::this_thread::sleep_for(std::chrono::seconds(2));
        });
        nlohmann::json quiet = wait_report(program, "quiet", kLong);
        ASSERT_FALSE(quiet.is_null()) << program.stderr_text();
        EXPECT_EQ(quiet["results"][0]["banner"], false) << "the silent check left a banner";
        nlohmann::json banner = walk.look(program, "update-banner");
        const std::string text = banner.value("text", "");
        EXPECT_NE(text.find("Update error"), std::string::npos) << text;
        EXPECT_NE(text.find("Cannot check for updates right now"), std::string::npos) << text;
        EXPECT_EQ(text.find(version), std::string::npos) << "the badly signed version was shown: " << text;
        EXPECT_EQ(banner["buttons"], nlohmann::json::array({"Later"}));
        EXPECT_GE(service.server.requests().size(), 2u);
        close_window(program, walk.x);
    }
}

}  // namespace
}  // namespace zoq::test
