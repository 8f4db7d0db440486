// The shell's pure parts: the asset lookup rules, the app scheme's answers
// and their content-security policy, the local-call check of the bridge, the
// cutting of large replies into parts, the opener's address rule and the
// file chooser's filter of accepted types.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/file_chooser.hpp"
#include "shell/plugins.hpp"
#include "shell/reply_parts.hpp"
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

// Joins parts as the page's bridge object does: down the spine, each
// container's first member continues the current one, the rest is added.
void join_part(Json& into, Json piece, const Json& spine) {
    Json* a = &into;
    Json* b = &piece;
    for (const Json& key : spine) {
        if (key.is_null()) {
            const std::size_t last = a->size() - 1;
            for (std::size_t i = 1; i < b->size(); ++i) a->push_back((*b)[i]);
            a = &(*a)[last];
            b = &(*b)[0];
        } else {
            for (auto& [k, v] : b->items())
                if (k != key.get<std::string>()) (*a)[k] = v;
            a = &(*a)[key.get<std::string>()];
            b = &(*b)[key.get<std::string>()];
        }
    }
    if (a->is_array()) {
        for (const Json& v : *b) a->push_back(v);
    } else {
        for (auto& [k, v] : b->items()) (*a)[k] = v;
    }
}

// Puts back the strings of a part's coded arrays, as the page's bridge object
// does: each [path, texts] names an array of indices into texts.
void decode_part(Json& piece, const Json& codes) {
    for (const Json& code : codes) {
        Json* a = &piece;
        for (const Json& key : code[0])
            a = key.is_string() ? &(*a)[key.get<std::string>()] : &(*a)[key.get<std::size_t>()];
        ASSERT_TRUE(a->is_array());
        for (Json& v : *a)
            if (!v.is_null()) v = code[1].at(v.get<std::size_t>());
    }
}

// `n` copies of the strings given, in turn, as a JSON array's elements.
std::string repeated(std::size_t n, std::vector<std::string> texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + texts[i % texts.size()];
    return out + "]";
}

// Every part is a whole JSON text [more, spine, value]; joined, they give the
// reply back, whatever the part size and wherever the cuts fall (inside
// strings holding commas, brackets and escapes, in nested empty containers,
// in objects and arrays at every depth). `more` counts the parts that follow,
// up to 2, which the page trusts to ask ahead. The text before read_bytes()
// is never read again (the bridge gives its pages back): overwritten after
// each part, the parts still join into the reply. Arrays of repeated short
// strings (and nulls) come as indices with their texts, wherever they stand.
TEST(ReplyParts, PartsAreWholeTextsThatJoinIntoTheReply) {
    const std::string codes = repeated(40, {R"("mkv")", R"("mp4")", "null", R"("a,\"]")"});
    // Each text, and whether its whole text in one part has coded arrays.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"movies":{"id":[1,2],"ext":)" + codes + R"(,"cat":)" + repeated(33, {R"("1")", R"("2")"}) + "}}", true},
        {"[" + codes + "," + repeated(64, {R"("x")", R"( "y" )"}) + R"(,{"__proto__":)" + codes + "}]", true},
        {codes, true},
        // Too many texts, too few elements, a number, an array inside: as they are.
        {repeated(40, {R"("a")", R"("b")", R"("c")", R"("d")", R"("e")", R"("f")", R"("g")", R"("h")", R"("i")",
                       R"("j")", R"("k")"}),
         false},
        {repeated(31, {R"("a")"}), false},
        {repeated(40, {R"("a")", "1"}), false},
        {repeated(40, {R"("a")", "[]"}), false},
        {R"({"iconPrefixes":["a","b"],"movies":{"id":[1,2,3,4,5],"name":["x,y","a\"b]","}{"],"tmdb":[null,7]},"e":[]})",
         false},
        {R"([{"k":"v","__proto__":{"x":1}},{"1":2,"0":[3,4]},"a\"b,c",[[],[[]]],{},{"a":{}}])", false},
        {R"([[[[1,2],[3]],4],5,[6,[7,[8,9]]]])", false},
        {R"({"a\\":{"b,\"":[1,{"c":[2,3],"d":{"e":[4,5]}},6],"f":true},"g":false})", false},
        {R"(["\\",",","\u0022,","]",  1 , -2.5e3 ,{ "sp" : [ 1 , 2 ] }])", false},
        {R"([1,2,3])", false},
        {R"({"a":1,"b":2})", false},
    };
    for (const auto& [text, coded_whole] : cases) {
        const Json whole = Json::parse(text);
        for (std::size_t size = 1; size <= text.size() + 1; ++size) {
            SCOPED_TRACE(text + " / part size " + std::to_string(size));
            std::string buffer = text;
            ReplyParts parts(buffer, size);
            std::vector<std::string> texts;
            std::size_t read = 0;
            while (!parts.done()) {
                texts.push_back(parts.next());
                EXPECT_GE(parts.read_bytes(), read);
                read = parts.read_bytes();
                std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read), '\0');
            }
            EXPECT_EQ(read, text.size());
            Json joined;
            std::size_t coded = 0;
            for (std::size_t k = 0; k < texts.size(); ++k) {
                const std::string& part = texts[k];
                const Json p = Json::parse(part, nullptr, false);
                ASSERT_FALSE(p.is_discarded()) << part;
                ASSERT_TRUE(p.is_array() && (p.size() == 3 || p.size() == 4)) << part;
                EXPECT_EQ(p[0], std::min<std::size_t>(texts.size() - k - 1, 2)) << part;
                Json piece = p[2];
                if (p.size() == 4) {
                    ++coded;
                    decode_part(piece, p[3]);
                }
                if (k == 0) {
                    ASSERT_TRUE(p[1].is_null()) << part;
                    joined = piece;
                } else {
                    ASSERT_TRUE(p[1].is_array()) << part;
                    join_part(joined, piece, p[1]);
                }
            }
            EXPECT_EQ(joined, whole);
            if (size > text.size()) {
                EXPECT_EQ(texts.size(), 1u);
                EXPECT_EQ(coded, coded_whole ? 1u : 0u);
            }
        }
    }
}

// A text that is no JSON stays no JSON: one of its parts fails to parse, as
// the whole text would on the page.
TEST(ReplyParts, ATextThatIsNoJsonGivesAPartThatIsNone) {
    for (const std::string text : {"[1,2", "[1,}", "{\"a\":\"x,y", "[1,2]x", "[1,2],3", "{\"a\":[1,2}]"}) {
        for (std::size_t size = 1; size <= text.size() + 1; ++size) {
            SCOPED_TRACE(text + " / part size " + std::to_string(size));
            ReplyParts parts(text, size);
            bool failed = false;
            for (int guard = 0; !parts.done() && guard < 100; ++guard) {
                const Json p = Json::parse(parts.next(), nullptr, false);
                if (p.is_discarded() || !p.is_array() || p.size() != 3) failed = true;
            }
            EXPECT_TRUE(parts.done());
            EXPECT_TRUE(failed);
        }
    }
}

TEST(Opener, OpensOnlyWebMailAndPhoneAddresses) {
    for (const char* ok : {"https://example.com/a", "http://example.com", "mailto:a@example.com", "tel:+33123456789"})
        EXPECT_TRUE(opener_may_open(ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "zoq://app/index.html", "ftp://example.com/",
                           "data:text/html,x", "", "https"})
        EXPECT_FALSE(opener_may_open(no)) << no;
}

// What a file input accepts, as the chooser's filter: the name patterns of
// the types it knows (once each, in order), then the types themselves; the
// name shows both.
TEST(FileChooser, FilterOfTheAcceptedTypes) {
    struct Case {
        std::vector<std::string> types;
        std::string name;
        std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {{"audio/x-mpegurl", "application/vnd.apple.mpegurl"}, "M3U (*.m3u, *.m3u8)", {"*.m3u", "*.m3u8"}},
        {{"application/vnd.apple.mpegurl"}, "M3U (*.m3u, *.m3u8)", {"*.m3u", "*.m3u8"}},
        {{"audio/x-mpegurl", "image/png"}, "M3U (*.m3u, *.m3u8, image/png)", {"*.m3u", "*.m3u8"}},
        {{"image/png", "image/png"}, "Files (image/png)", {}},
    };
    for (const auto& c : cases) {
        AcceptFilter f = accept_filter(c.types);
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.patterns, c.patterns) << c.name;
        std::vector<std::string> once = c.types;
        once.erase(std::unique(once.begin(), once.end()), once.end());
        EXPECT_EQ(f.mime_types, once) << c.name;
    }
}

}  // namespace
}  // namespace zoq::shell
