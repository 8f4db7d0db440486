// A playlist file picked through the product page's source form in the real
// window: the file-pick test program (app/file_pick_main.cpp) drives the page
// through guest mode to the local playlist button, picks a 5 MiB file in the
// shell's file chooser and closes it with a real click on its accept button,
// and the page's copy goes over the real bridge into the data folder's
// "m3u_files". Waits are generous and nothing is timed: the machine may be
// loaded.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>

#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

// Exactly 5 MiB of playlist text with non-ASCII names, cut mid-line as a
// partly read file would be, so that a chunk lost, repeated or re-encoded on
// the way shows in the copy.
std::string five_mib_playlist() {
    constexpr std::size_t kSize = 5 * 1024 * 1024;
    std::string text = "#EXTM3U\n";
    for (int i = 0; text.size() < kSize; ++i)
        text += "#EXTINF:-1 group-title=\"Grp " + std::to_string(i % 9) + "\",Chaîne " + std::to_string(i) +
                "\nhttp://127.0.0.1:9/live/" + std::to_string(i) + ".ts\n";
    text.resize(kSize);
    return text;
}

TEST(FilePickInWindow, PickedPlaylistIsCopiedByteForByteIntoTheListFolder) {
    XServer x;
    ASSERT_TRUE(x.running());
    KeyringSession keyring;
    TempDir dir;
    std::filesystem::path picked = dir.path() / "Ma Liste.m3u";
    const std::string bytes = five_mib_playlist();
    {
        std::ofstream out(picked, std::ios::binary);
        out << bytes;
    }
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PICK_FILE=" + picked.string());
    env.push_back("ZOQ_TEST_SCREEN_DIR=" + dir.path().string());
    Program program(ZOQ_SHELL_FILE_PICK_APP_PATH, x, dir.path() / "root", env);
    const std::filesystem::path artifacts = std::filesystem::path(ZOQ_BINARY_DIR) / "test-artifacts";

    // The sign-in page, the source form and later the dialog of leaving guest
    // mode, each stopped at one element that is drawn in colour once the page
    // is on screen: the guest button's gradient edge, and the emoji (the
    // password field's eye, the dialog's warning sign), which without the
    // emoji font are empty boxes or one-colour outlines.
    auto look_at = [&](const std::string& phase, const std::string& shot_name, const std::string& text) -> nlohmann::json {
        nlohmann::json shown = wait_report(program, phase, std::chrono::seconds(300));
        if (shown.is_null()) {
            ADD_FAILURE() << "the page did not reach " << phase << "\n" << program.stderr_text();
            return {};
        }
        const nlohmann::json at = shown["results"][0];
        EXPECT_EQ(at["text"], text);
        const auto shot = artifacts / shot_name;
        double coloured = 0;
        // The page may still be painting: look again until it has (the bound,
        // two minutes, only catches a window that never paints).
        screen_until(
            x, shot,
            [&] {
                return (coloured = colour_share(shot, at["x"].get<int>(), at["y"].get<int>(), at["width"].get<int>(),
                                                at["height"].get<int>())) >= 0.02;
            },
            240);
        EXPECT_GE(coloured, 0.02) << phase << ": " << text << " is not drawn in colour: " << shot << " at " << at.dump();
        std::ofstream(dir.path() / (phase + ".done")) << "1";
        return at;
    };
    // The product page is built without an account service: the sign-in page
    // offers the guest mode alone, its button (left at the button's default
    // size) in the md size: 1.25 rem type, 0.625 rem by 2.8125 rem padding.
    nlohmann::json guest = look_at("sign-in", "sign-in-window.png", "Continue without an account");
    if (!guest.is_null()) {
        // In rem of the root font, which follows the window's size.
        auto rem = [&](const std::string& key) {
            std::string text = guest[key].get<std::string>();
            std::vector<double> values;
            for (std::size_t at = 0; at < text.size();) {
                std::size_t used = 0;
                values.push_back(std::stod(text.substr(at), &used));
                at = text.find_first_not_of(" px", at + used);
            }
            // Rounded: the root font need not divide the sizes exactly.
            for (double& v : values) v = std::round(v / std::stod(guest["root"].get<std::string>()) * 1e4) / 1e4;
            return values;
        };
        EXPECT_EQ(rem("font"), std::vector<double>{1.25}) << guest.dump();
        EXPECT_EQ(rem("padding"), (std::vector<double>{0.625, 2.8125})) << guest.dump();
    }
    look_at("source-form", "source-form-window.png", "👁");

    // The chooser offers the playlists the input accepts, by extension and by
    // type, as the filter in force, and every file as the other choice.
    nlohmann::json chooser = wait_report(program, "chooser", std::chrono::seconds(300));
    ASSERT_FALSE(chooser.is_null()) << "the file chooser was not seen\n" << program.stderr_text();
    const nlohmann::json expected = nlohmann::json::parse(R"json([
      {"name": "M3U (*.m3u, *.m3u8)", "current": true,
       "rules": ["pattern *.m3u", "pattern *.m3u8", "type audio/x-mpegurl", "type application/vnd.apple.mpegurl"]},
      {"name": "All files", "current": false, "rules": ["pattern *"]}
    ])json");
    EXPECT_EQ(chooser["results"], expected);
    // How it looks (the program picks the file and closes it half a second later at the earliest).
    screenshot(x.display(), artifacts / "file-chooser.png");

    nlohmann::json line = wait_report(program, "file-pick", std::chrono::seconds(300));
    ASSERT_FALSE(line.is_null()) << "no report from the page\n" << program.stderr_text();
    ASSERT_EQ(line["results"].size(), 1u) << line.dump();
    const nlohmann::json& result = line["results"][0];
    ASSERT_FALSE(result.contains("error")) << result.dump() << "\n" << program.stderr_text();

    // The stored source addresses the copy as zoq-file://<list id>/<file name>.
    const nlohmann::json& stored = result["stored"];
    ASSERT_TRUE(stored.is_object()) << result.dump();
    std::string url = stored["m3u"]["url"].get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex("zoq-file://([A-Za-z0-9-]+)/Ma%20Liste\\.m3u"))) << url;
    std::string id = m[1];

    // The copy sits in the data folder's m3u_files under that id, with the same bytes.
    std::filesystem::path copy;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "root" / "data"))
        if (entry.path().filename() == id + ".m3u") copy = entry.path();
    ASSERT_FALSE(copy.empty()) << "no " << id << ".m3u under the data folder";
    EXPECT_EQ(copy.parent_path().filename(), "m3u_files");
    std::string copied = read_bytes(copy);
    EXPECT_EQ(copied.size(), bytes.size());
    EXPECT_EQ(sha256(copied), sha256(bytes));

    look_at("dialog", "confirm-dialog-window.png", "⚠️");

    // Closing the chooser with its button leaves no GTK complaint behind.
    EXPECT_EQ(program.stderr_text().find("Gtk-CRITICAL"), std::string::npos) << program.stderr_text();
}

}  // namespace
}  // namespace zoq::test
