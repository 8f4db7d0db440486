// poster_prepare through zoq-harness against hostile posters and a hostile
// cache folder: progressive JPEGs of tens of thousands of scans, which must
// not hold the two decode slots, and a "posters" folder replaced by a link.
#include <gtest/gtest.h>

#include <thread>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "poster_support.hpp"

namespace zoq::posters {
namespace {

using namespace std::chrono_literals;
using test::FixtureHttpServer;
using test::Harness;
using test::Reply;
using test::Routes;
using test::TempDir;

// A grey 4096 x 4096 progressive JPEG: one DC scan, then `ac_scans` scans of
// the first AC band that code nothing but end-of-band runs (16 runs of 16384
// blocks, 30 bytes of zero bits each). Every scan walks all 262,144 blocks.
std::string many_scan_jpeg(int ac_scans) {
    auto segment = [](int marker, const std::string& body) {
        const std::size_t n = body.size() + 2;
        return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
               body;
    };
    const std::string one_code_of_length_1 = std::string(1, '\x01') + std::string(15, '\0');
    std::string f = "\xFF\xD8";
    f += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
    f += segment(0xC2, std::string("\x08\x10\x00\x10\x00\x01\x01\x11\x00", 9));
    f += segment(0xC4, std::string(1, '\x00') + one_code_of_length_1 + std::string(1, '\x00'));  // DC: difference 0
    f += segment(0xC4, std::string(1, '\x10') + one_code_of_length_1 + std::string(1, '\xE0'));  // AC: EOB run of 2^14+
    f += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) + std::string(32768, '\0');
    const std::string ac = segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6)) + std::string(30, '\0');
    for (int i = 0; i < ac_scans; ++i) f += ac;
    return f + "\xFF\xD9";
}

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// The outcome of each address once all of them have one, or what came in time.
std::map<std::string, std::string> outcomes(Harness& h, std::size_t n, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::map<std::string, std::string> out;
    while (std::chrono::steady_clock::now() < deadline) {
        out.clear();
        for (const auto& [name, payload] : h.events()) out[payload["u"].get<std::string>()] = name;
        if (out.size() >= n) break;
        std::this_thread::sleep_for(20ms);
    }
    return out;
}

TEST(HostilePosters, JpegsOfManyScansFailWithoutHoldingTheDecodeSlots) {
    TempDir root, files;
    const std::string hostile = many_scan_jpeg(60000);
    ASSERT_LT(hostile.size(), 3145728u);  // under the download cap: it is decoded
    const std::string plain = test::magick("-size 600x900 gradient:red-blue", files.path(), "a.jpg");
    ASSERT_FALSE(plain.empty());
    FixtureHttpServer srv(Routes{}
                              .add("/h1.jpg", {Reply::text(200, hostile)})
                              .add("/h2.jpg", {Reply::text(200, hostile)})
                              .add("/plain.jpg", {Reply::text(200, plain)}));
    Harness h(root.path(), {"ZOQ_HARNESS_ALLOW_LOOPBACK=1"});
    const std::string h1 = srv.url("/h1.jpg"), h2 = srv.url("/h2.jpg"), p = srv.url("/plain.jpg");

    // The two hostile posters first, so that they take both decode slots.
    ASSERT_TRUE(h.call("poster_prepare", {{"urls", {h1, h2}}, {"width", 185}, {"urgent", true}}).ok);
    for (int i = 0; i < 500 && srv.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(h.call("poster_prepare", {{"urls", {p}}, {"width", 185}, {"urgent", true}}).ok);

    // Well under a second once the scans are limited; minutes when not.
    auto got = outcomes(h, 3, 30s);
    EXPECT_EQ(got[p], "poster-ready") << h.stderr_text();
    EXPECT_EQ(got[h1], "poster-failed");
    EXPECT_EQ(got[h2], "poster-failed");
}

TEST(HostilePosters, LinkedPostersFolderIsNeitherWrittenNorSwept) {
    TempDir root, files, elsewhere;
    const std::string plain = test::magick("-size 300x450 xc:red", files.path(), "a.jpg");
    FixtureHttpServer srv(Routes{}.add("/a.jpg", {Reply::text(200, plain)}));
    Harness h(root.path(), {"ZOQ_HARNESS_ALLOW_LOOPBACK=1"});
    // Planted after start-up; the sweep runs at the first request.
    std::ofstream(elsewhere.path() / "keep.part") << "not ours";
    std::filesystem::create_directories(h.cache_dir());
    std::filesystem::create_directory_symlink(elsewhere.path(), h.cache_dir() / "posters");

    ASSERT_TRUE(h.call("poster_prepare", {{"urls", {srv.url("/a.jpg")}}, {"width", 185}, {"urgent", true}}).ok);
    auto got = outcomes(h, 1, 30s);
    EXPECT_EQ(got[srv.url("/a.jpg")], "poster-failed");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(elsewhere.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.part"});
    EXPECT_TRUE(std::filesystem::is_symlink(h.cache_dir() / "posters"));
}

}  // namespace
}  // namespace zoq::posters
