// Cache file names, validation of cached files and the scheme's answers.
#include <gtest/gtest.h>

#include <fstream>

#include "harness_client.hpp"
#include "posters/cache.hpp"

namespace zoq::posters {
namespace {

using test::TempDir;

void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

const std::string kJpeg5("\xFF\xD8\x00\xFF\xD9", 5);

TEST(PosterCache, FileNameIsFnv1aOfWidthAndUrl) {
    EXPECT_EQ(poster_file_name(185, "abc"), "ba9907871d196c6b-185.jpg");
    EXPECT_NE(poster_file_name(185, "HTTPS://a/x"), poster_file_name(185, "https://a/x"));
    EXPECT_EQ(clamp_poster_width(10), 92u);
    EXPECT_EQ(clamp_poster_width(92), 92u);
    EXPECT_EQ(clamp_poster_width(500), 500u);
    EXPECT_EQ(clamp_poster_width(9000), 500u);
}

TEST(PosterCache, HttpUrlTestLooksOnlyAtTheSchemeIgnoringCase) {
    EXPECT_TRUE(is_http_url("http://x"));
    EXPECT_TRUE(is_http_url("HTTPS://x"));
    EXPECT_FALSE(is_http_url(""));
    EXPECT_FALSE(is_http_url("ftp://x"));
    EXPECT_FALSE(is_http_url("https:/x"));
}

TEST(PosterCache, OnlyFilesWithJpegStartAndEndMarkersAreValidOthersAreDeleted) {
    TempDir dir;
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {std::string("\xFF\xD8\xFF\xD9", 4), false},  // too short
        {kJpeg5, true},
        {std::string("\xFF\xD8\x00\xFF\xD8", 5), false},
        {std::string("\x00\xD8\x00\xFF\xD9", 5), false},
    };
    for (const auto& c : cases) {
        auto p = dir.path() / "f.jpg";
        write(p, c.bytes);
        auto got = read_cached_poster(p);
        EXPECT_EQ(got.has_value(), c.valid);
        EXPECT_EQ(std::filesystem::exists(p), c.valid);
        if (c.valid) {
            EXPECT_EQ(*got, c.bytes);
        }
    }
    EXPECT_FALSE(read_cached_poster(dir.path() / "missing.jpg"));
    EXPECT_FALSE(read_cached_poster(dir.path()));  // a folder
    EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST(PosterScheme, AnswersByPathAndQuery) {
    TempDir dir;
    const std::string url = "https://img.test/p/a b.jpg";
    write(dir.path() / poster_file_name(185, url), kJpeg5);
    write(dir.path() / poster_file_name(92, url), kJpeg5 + "");
    write(dir.path() / poster_file_name(500, url), kJpeg5);
    const std::string u = "u=https%3A%2F%2Fimg.test%2Fp%2Fa+b.jpg";
    struct Case {
        std::string pq;
        int status;
    } cases[] = {
        {"/185?" + u, 200},
        {"/50?" + u, 200},          // clamped to 92
        {"/9000?" + u, 200},        // clamped to 500
        {"//185//?" + u, 200},
        {"/+185?" + u, 200},
        {"/186?" + u, 404},
        {"/185?x=1&&" + u + "&u=b", 200},
        {"/-1?" + u, 400},
        {"/?" + u, 400},
        {"/18a?" + u, 400},
        {"/4294967296?" + u, 400},
        {"/+?" + u, 400},
        {"/185", 400},
        {"/185?x=1", 400},
        {"/185?u=ftp%3A%2F%2Fa", 400},
        {"/185?u=a&" + u, 400},     // the first u wins
        {"/185?u=HTTPS%3A%2F%2Fimg.test%2Fp%2Fa+b.jpg", 404},  // another key
    };
    for (const auto& c : cases) {
        auto r = build_poster_response(dir.path(), c.pq);
        EXPECT_EQ(r.status, c.status) << c.pq;
        EXPECT_EQ(r.content_type, c.status == 200 ? "image/jpeg" : "text/plain") << c.pq;
        EXPECT_EQ(r.cache_control(), c.status == 200 ? "max-age=604800" : "no-store");
        EXPECT_EQ(r.body, c.status == 200 ? kJpeg5 : "") << c.pq;
    }
}

TEST(PosterScheme, CorruptFileIs404AndDeletedAndNoFolderIsCreated) {
    TempDir dir;
    const std::string url = "http://a/x";
    auto p = dir.path() / poster_file_name(185, url);
    write(p, std::string("\xFF\xD8\xFF\xD9", 4));
    EXPECT_EQ(build_poster_response(dir.path(), "/185?u=http%3A%2F%2Fa%2Fx").status, 404);
    EXPECT_FALSE(std::filesystem::exists(p));

    auto absent = dir.path() / "posters";
    EXPECT_EQ(build_poster_response(absent, "/185?u=http%3A%2F%2Fa%2Fx").status, 404);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST(PosterScheme, WithoutAFolderEveryRequestIs500) {
    PosterResponse got;
    int calls = 0;
    poster_response_blocking("/185?u=http%3A%2F%2Fa", std::nullopt, [&](PosterResponse r) {
        got = std::move(r);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.content_type, "text/plain");
    EXPECT_EQ(got.cache_control(), "no-store");
    EXPECT_TRUE(got.body.empty());
}

TEST(PosterScheme, PathAndQueryOfARequestUri) {
    EXPECT_EQ(uri_path_and_query("zoqposter://localhost/185?u=http%3A%2F%2Fa"), "/185?u=http%3A%2F%2Fa");
    EXPECT_EQ(uri_path_and_query("zoqposter://localhost?u=x"), "/?u=x");
    EXPECT_EQ(uri_path_and_query("zoqposter://localhost/185?u=x#frag"), "/185?u=x");
    EXPECT_EQ(uri_path_and_query("zoqposter://localhost"), "");
}

}  // namespace
}  // namespace zoq::posters
