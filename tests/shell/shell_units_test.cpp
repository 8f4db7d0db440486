// The shell's pure parts: the asset lookup rules, the app scheme's answers
// and their content-security policy, the local-call check of the bridge and
// the opener's address rule.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/plugins.hpp"
#include "shell/schemes.hpp"

namespace zoq::shell {
namespace {

// A small asset table built the way the generator builds one.
struct Fixture {
    std::vector<std::string> packed;
    std::vector<EmbeddedAsset> items;
    AssetTable table{};

    explicit Fixture(std::vector<std::pair<std::string, std::string>> files) {
        std::sort(files.begin(), files.end());
        packed.reserve(files.size());
        for (const auto& [path, raw] : files) {
            std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
            size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                  reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
            out.resize(size);
            packed.push_back(out);
        }
        for (std::size_t i = 0; i < files.size(); ++i)
            items.push_back({strdup(files[i].first.c_str()), reinterpret_cast<const unsigned char*>(packed[i].data()),
                             packed[i].size(), files[i].second.size(), "", files[i].first.ends_with(".js")});
        table = {items.data(), items.size()};
    }
};

const Fixture& page() {
    static const Fixture f({
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/assets/index-1a2b3c4d.js", "console.log('é');"},
        {"/about.html", "about"},
        {"/guide/index.html", "guide"},
        {"/logo.svg", "<svg/>"},
    });
    return f;
}

TEST(AssetLookup, FollowsTheServingRules) {
    struct Case {
        std::string request;
        std::string served;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js"},
        {"/about", "/about.html"},            // ".html" appended
        {"/guide", "/guide/index.html"},      // "/index.html" appended
        {"/guide/", "/guide/index.html"},
        {"/no/such/file.png", "/index.html"},  // finally the page document
        {"/ASSETS/index-1a2b3c4d.js", "/index.html"},  // exact, case included
    };
    for (const auto& c : cases) {
        const EmbeddedAsset* a = resolve_asset(page().table, c.request);
        ASSERT_NE(a, nullptr) << c.request;
        EXPECT_EQ(std::string(a->path), c.served) << c.request;
    }
    EXPECT_EQ(find_asset(page().table, "/about"), nullptr);
}

TEST(AssetLookup, DecompressesToTheOriginalBytes) {
    auto bytes = asset_bytes(*find_asset(page().table, "/assets/index-1a2b3c4d.js"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "console.log('é');");
    EmbeddedAsset broken = *find_asset(page().table, "/index.html");
    broken.raw_size += 1;
    EXPECT_FALSE(asset_bytes(broken));
}

TEST(AssetLookup, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/a-12345678.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/a.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/fonts/inter-latin-400.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/no-extension"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/dir.v2/file"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, ElevenDirectivesInOrderWithScriptDigestsOnly) {
    EXPECT_EQ(content_security_policy({"AAA=", "BBB="}),
              "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
              "style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "img-src 'self' http: https: data: blob: zoqposter:; "
              "connect-src 'self' zoq://app http: https: wss://*.supabase.co; "
              "media-src 'self' blob: http: https:; object-src 'none'; frame-src 'none'; "
              "base-uri 'self'; form-action 'none'");
}

TEST(AppScheme, ServesDocumentsWithThePolicyAndRefusesOtherHosts) {
    auto doc = answer_app_request(page().table, "POLICY", "app", "/");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body, "<!doctype html><title>page</title>");
    EXPECT_EQ(doc.content_type, "text/html; charset=utf-8");
    ASSERT_EQ(doc.headers.size(), 1u);
    EXPECT_EQ(doc.headers[0], std::make_pair(std::string("Content-Security-Policy"), std::string("POLICY")));

    auto script = answer_app_request(page().table, "POLICY", "app", "/assets/index-1a2b3c4d.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_TRUE(script.headers.empty());

    EXPECT_EQ(answer_app_request(page().table, "POLICY", "evil", "/index.html").status, 404);
    EXPECT_EQ(answer_app_request(page().table, "POLICY", "", "/index.html").status, 404);
}

TEST(Bridge, OnlyCallsWithTheViewsSecretFromTheAppsOriginAreLocal) {
    struct Case {
        std::string token, view_token, uri;
        bool local;
    };
    const Case cases[] = {
        {"s3cret", "s3cret", "zoq://app/index.html", true},
        {"s3cret", "s3cret", "zoq://app/any/path?x", true},
        {"forged", "s3cret", "zoq://app/index.html", false},
        {"", "s3cret", "zoq://app/index.html", false},
        {"", "", "zoq://app/index.html", false},
        {"s3cret", "s3cret", "https://example.com/", false},
        {"s3cret", "s3cret", "about:blank", false},
        {"s3cret", "s3cret", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_call(c.token, c.view_token, c.uri), c.local) << c.token << " " << c.uri;
    std::string script = bridge_script("abc123");
    EXPECT_NE(script.find("\"abc123\""), std::string::npos);
    EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
}

TEST(Opener, OpensOnlyWebMailAndPhoneAddresses) {
    for (const char* ok : {"https://example.com/a", "http://example.com", "mailto:a@example.com", "tel:+33123456789"})
        EXPECT_TRUE(opener_may_open(ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "zoq://app/index.html", "ftp://example.com/",
                           "data:text/html,x", "", "https"})
        EXPECT_FALSE(opener_may_open(no)) << no;
}

}  // namespace
}  // namespace zoq::shell
