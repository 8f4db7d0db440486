// The "zoqposter" scheme in the real window under Xvfb: a thumbnail prepared
// by the real poster service (zoq-harness on the same folders, its download
// from a fixture server on 127.0.0.1) loads into an image element with the
// scheme's status and headers; a poster never prepared and a bad width are
// refused with theirs. The web view's own record of each load (status, type)
// is read by the window test program's resource watch; the headers handed to
// the engine are read from the shell's debug lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

constexpr auto kStart = std::chrono::seconds(120);

std::string jpeg_file(const std::filesystem::path& dir) {
    auto path = dir / "poster.jpg";
    std::string cmd = "convert -size 600x900 gradient:orange-purple '" + path.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Prepares the poster at width 185 with the real service, as the page would
// before pointing an image at it.
void prepare_poster(const std::filesystem::path& root, const std::string& source) {
    Harness h(root, {"ZOQ_HARNESS_ALLOW_LOOPBACK=1"});
    auto r = h.call("poster_prepare", {{"urls", {source}}, {"width", 185}, {"urgent", true}});
    ASSERT_TRUE(r.ok) << r.error;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::pair<std::string, nlohmann::json>> events;
    while ((events = h.events()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "poster-ready") << events[0].second;
    EXPECT_EQ(h.finish(), 0);
}

// A header as the web view recorded it; "(none)" when it had none.
std::string text_of(const nlohmann::json& load, const char* key) {
    auto it = load.find(key);
    return it != load.end() && it->is_string() ? it->get<std::string>() : "(none)";
}

TEST(PosterSchemeInWindow, PreparedThumbnailLoadsMissingAndBadWidthAreRefused) {
    TempDir dir, files;
    std::string jpeg = jpeg_file(files.path());
    ASSERT_FALSE(jpeg.empty()) << "ImageMagick's convert is needed";
    FixtureHttpServer server(Routes{}.add("/poster.jpg", {Reply::text(200, jpeg, "image/jpeg")}));
    const std::string prepared = server.url("/poster.jpg"), missing = server.url("/never-prepared.jpg");
    prepare_poster(dir.path(), prepared);

    XServer x;
    ASSERT_TRUE(x.running());
    nlohmann::json config{{"prepared", prepared}, {"missing", missing}};
    Program program(ZOQ_SHELL_TEST_APP_PATH, x, dir.path(),
                    {"ZOQ_TEST_POSTERS=" + config.dump(), "ZOQ_LOG=zoqplayer_lib::shell=debug"});
    nlohmann::json r = wait_report(program, "posters", kStart);
    ASSERT_TRUE(r.is_object()) << "no report from the test page\n" << program.stderr_text();

    struct Case {
        const char* name;
        bool loaded;
        int status;
        const char* content_type;
        const char* shell_line;
    };
    const Case cases[] = {
        {"prepared poster", true, 200, "image/jpeg",
         "[Shell] zoqposter:/185 answered 200 (Content-Type image/jpeg, Cache-Control max-age=604800)"},
        {"missing poster", false, 404, "text/plain",
         "[Shell] zoqposter:/185 answered 404 (Content-Type text/plain, Cache-Control no-store)"},
        {"bad width", false, 400, "text/plain",
         "[Shell] zoqposter:/18x5 answered 400 (Content-Type text/plain, Cache-Control no-store)"},
    };
    ASSERT_EQ(r["results"].size(), std::size(cases)) << r.dump();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const nlohmann::json& got = r["results"][i];
        SCOPED_TRACE(std::string(c.name) + ": " + got.dump());
        ASSERT_EQ(got.value("name", ""), c.name);
        const nlohmann::json& detail = got["detail"];
        EXPECT_EQ(detail.value("loaded", !c.loaded), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(detail.value("width", 0), 185);
        }
        const nlohmann::json& load = detail["load"];
        ASSERT_TRUE(load.is_object()) << "the web view recorded no load";
        EXPECT_EQ(load.value("status", 0), c.status);
        EXPECT_EQ(text_of(load, "mimeType"), c.content_type);
        // The line may reach the reading thread after the page's report.
        EXPECT_TRUE(program.wait_stderr_contains(c.shell_line, std::chrono::seconds(30))) << program.stderr_text();
    }
    // A picture of the three images for whoever looks, once the page has painted.
    const auto shot = std::filesystem::path(ZOQ_BINARY_DIR) / "test-artifacts" / "poster-window.png";
    wait_until_painted(x.display(), shot, 1280, 800);
    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    EXPECT_TRUE(program.wait_exit(std::chrono::seconds(60))) << program.stderr_text();
}

}  // namespace
}  // namespace zoq::test
