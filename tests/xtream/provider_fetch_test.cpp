// The raw provider fetches: status rule, charsets and byte-order marks, the
// 64 MiB limit (declared and received), error wording for certificates and
// unreachable hosts, and the public-address refusal; in process against the
// fixture server, and through zoq-harness for the commands themselves.
#include <gtest/gtest.h>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "net/named_clients.hpp"
#include "xtream/provider_fetch.hpp"

namespace zoq::xtream {
namespace {

using test::FixtureHttpServer;
using test::Reply;
using test::Routes;

// Builds a plain text reply and then replaces its whole header list, so the given content type is
// the single header set here. The charset rows below depend on that value reaching the fetch
// unchanged, quotes and raw bytes included.
Reply with_type(int status, std::string body, std::string content_type) {
    Reply r = Reply::text(status, std::move(body));
    r.headers = {{"Content-Type", std::move(content_type)}};
    return r;
}

// Builds a new client on each call, so no test hands connections or settings on to the next one. A
// failed build is recorded as a test failure here.
net::HttpClient client() {
    auto c = net::build_catalog_client("system", 10, 60);
    EXPECT_TRUE(c.ok());
    return *c;
}

// Each row flattens the outcome to one string, so texts and errors are compared the same way. The
// rows pin the status rule at its edges: 429 and 500 to 599 are errors, while 404 and 600 count as
// answers whose body is returned. A byte-order mark wins over the header, and the header wins over
// the UTF-8 default.
TEST(ProviderFetch, StatusesCharsetsAndMarks) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;  // the text, or "ERR:" + the error
    } cases[] = {
        {"404 page is an answer", Reply::text(404, "<html>nope</html>", "text/html"), "<html>nope</html>"},
        {"429", Reply::text(429, "slow down"), "ERR:provider_server_error: HTTP 429"},
        {"500", Reply::text(500, "x"), "ERR:provider_server_error: HTTP 500"},
        {"599", Reply::text(599, "x"), "ERR:provider_server_error: HTTP 599"},
        {"600 is an answer", Reply::text(600, "odd"), "odd"},
        {"latin1 label means windows-1252", with_type(200, "caf\xE9 \x80", "text/plain; charset=ISO-8859-1"), "café €"},
        {"quoted charset", with_type(200, "\xC3\xA9", "text/plain; charset=\"UTF-8\""), "é"},
        {"capital CHARSET", with_type(200, "\xE9", "text/plain;CHARSET=windows-1252"), "é"},
        {"koi8-r through iconv", with_type(200, "\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=koi8-r"), "Привет"},
        {"no parameter means UTF-8", with_type(200, "\xE9", "text/plain"), "\xEF\xBF\xBD"},
        {"unknown label means UTF-8", with_type(200, "\xC3\xA9", "text/plain; charset=x-klingon"), "é"},
        {"non-ASCII header is ignored", with_type(200, "\xC3\xA9", "text/plain; charset=latin1; x=\xE9"), "é"},
        {"UTF-8 mark overrides the header", with_type(200, "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=windows-1252"), "é"},
        {"UTF-16LE mark", Reply::text(200, std::string("\xFF\xFE\x41\x00\xE9\x00", 6)), "Aé"},
        {"UTF-16BE mark", Reply::text(200, std::string("\xFE\xFF\x00\x41\x00\xE9", 6)), "Aé"},
        {"invalid UTF-8 replaced", Reply::text(200, "a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"empty body", Reply::text(200, ""), ""},
    };
    for (auto& c : cases) {
        // A server per row, so "/x" has just this row's reply and no earlier one can be served by
        // mistake.
        FixtureHttpServer srv(Routes{}.add("/x", {c.reply}));
        auto r = fetch_provider_text(client(), srv.url("/x"), kProviderFetchLimit);
        EXPECT_EQ(r.ok() ? *r : "ERR:" + r.error(), c.expected) << c.name;
    }
}

// The limit is inclusive: a body of exactly 67108864 bytes (64 * 1024 * 1024) is returned, and one
// byte more is refused.
TEST(ProviderFetch, SizeLimit) {
    Reply exact = Reply::text(200, "");
    // The text is empty, so the filler count alone gives the body its size, as the size check
    // below confirms.
    exact.filler_bytes = kProviderFetchLimit;
    Reply over = exact;
    over.filler_bytes = kProviderFetchLimit + 1;
    over.framing = Reply::Framing::Chunked;  // no length announced: refused while reading
    Reply announced = Reply::text(200, "tiny");
    // Four bytes are sent but the header promises one more than the limit. The received bytes
    // can't exceed the limit, so the refusal has to come from the declared length.
    announced.declared_length = kProviderFetchLimit + 1;
    FixtureHttpServer srv(Routes{}.add("/exact", {exact}).add("/over", {over}).add("/announced", {announced}));
    auto ok = fetch_provider_text(client(), srv.url("/exact"), kProviderFetchLimit);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->size(), kProviderFetchLimit);
    // Both ways of finding the excess give the same error text, so a caller needs to recognise one
    // message.
    for (const char* path : {"/over", "/announced"}) {
        auto r = fetch_provider_text(client(), srv.url(path), kProviderFetchLimit);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Response too large (over 67108864 bytes)") << path;
    }
}

// The error kind picks the wording. Certificate trouble and unreachable hosts get a fixed prefix
// that callers can test for, and the context is dropped; redirect and transport errors keep the
// context as their prefix. The last string of each error, such as "no public address", doesn't
// appear in the result.
TEST(ProviderFetch, ErrorWording) {
    struct Case {
        net::HttpError error;
        std::string context;
        std::string expected;
    } cases[] = {
        {{net::ErrorKind::Certificate, false, "SSL certificate problem: unable to get local issuer certificate", ""},
         "Request failed", "provider_certificate_error: SSL certificate problem: unable to get local issuer certificate"},
        {{net::ErrorKind::Tls, false, "TLS handshake failed", "les certificats du serveur sont refusés"},
         "Request failed", "provider_certificate_error: TLS handshake failed"},
        {{net::ErrorKind::Timeout, true, "operation timed out", ""}, "Failed to read response",
         "provider_unreachable: operation timed out"},
        {{net::ErrorKind::Dns, false, "could not resolve host", "no public address"}, "Request failed",
         "provider_unreachable: could not resolve host"},
        {{net::ErrorKind::Connect, false, "connection refused", ""}, "Request failed",
         "provider_unreachable: connection refused"},
        {{net::ErrorKind::Redirect, false, "redirect refused", "too many redirects"}, "Request failed",
         "Request failed: redirect refused"},
        {{net::ErrorKind::Transport, true, "connection reset", ""}, "Failed to read response",
         "Failed to read response: connection reset"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_http_error(c.context, c.error), c.expected);
}

// A missing charset gives nullopt, while "charset=" gives an empty string, so the two can be told
// apart. The name is matched in any case, blanks and quotes around the value are removed, and the
// first charset parameter wins over a later one.
TEST(ProviderFetch, CharsetParameterAndLabels) {
    EXPECT_EQ(charset_from_content_type("text/html"), std::nullopt);
    EXPECT_EQ(charset_from_content_type("text/html; q=1; charset = \"koi8-r\" "), "koi8-r");
    EXPECT_EQ(charset_from_content_type("text/html; charset="), "");
    EXPECT_EQ(charset_from_content_type("text/html; nothing; Charset=utf-8; charset=latin1"), "utf-8");
    EXPECT_EQ(encoding_for_label("  LATIN1\t"), "windows-1252");
    EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("sjis"), "Shift_JIS");
    // This label is known but maps to an encoding that decodes nothing: below, the three bytes of
    // "abc" become one U+FFFD, not three.
    EXPECT_EQ(encoding_for_label("iso-2022-kr"), "replacement");
    // An unknown label gives nullopt, which leaves the choice of a fallback to the caller; the
    // fetch above then reads the text as UTF-8.
    EXPECT_EQ(encoding_for_label("utf-7"), std::nullopt);
    EXPECT_EQ(decode_to_utf8("abc", "replacement"), "\xEF\xBF\xBD");
    EXPECT_EQ(decode_to_utf8("\x82\xA0", "Shift_JIS"), "あ");
}

// ---- through the commands ----

TEST(ProviderFetchCommands, RepliesAndFailuresThroughTheHarness) {
    test::TempDir dir;
    // Declared after the directory, so the harness is destroyed first, while its directory object
    // still exists.
    test::Harness h(dir.path());
    FixtureHttpServer plain(Routes{}.add("/api", {Reply::json(R"({"user_info":{"auth":1}})")})
                                .add("/busy", {Reply::text(503, "busy")}));
    FixtureHttpServer tls(Routes{}.add("/api", {Reply::json("{}")}), {.tls = true});
    std::string closed_url;
    {
        // The server lives just for this block. Its URL is kept after it is destroyed, which gives
        // an address where nothing listens any more.
        FixtureHttpServer gone(Routes{});
        closed_url = gone.url("/api");
    }

    // The route was added as "/api", and it answers although the URL carries a query string.
    auto ok = h.call("iptv_fetch", {{"url", plain.url("/api?username=u&password=p")}, {"dnsProvider", "system"}});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.value, R"({"user_info":{"auth":1}})");

    auto busy = h.call("iptv_fetch", {{"url", plain.url("/busy")}, {"dnsProvider", "system"}});
    EXPECT_EQ(busy.error, "provider_server_error: HTTP 503");

    auto cert = h.call("iptv_fetch", {{"url", tls.url("/api")}, {"dnsProvider", "system"}});
    ASSERT_FALSE(cert.ok);
    // rfind with position 0 is a "starts with" test. The words after the prefix come from the TLS
    // layer and may differ between systems, so they are not pinned.
    EXPECT_EQ(cert.error.rfind("provider_certificate_error: ", 0), 0u) << cert.error;

    auto unreachable = h.call("iptv_fetch", {{"url", closed_url}, {"dnsProvider", "system"}});
    ASSERT_FALSE(unreachable.ok);
    EXPECT_EQ(unreachable.error.rfind("provider_unreachable: ", 0), 0u) << unreachable.error;

    // A scheme the client refuses is no connection failure: it gets the "Request failed" context
    // and not the unreachable prefix.
    auto bad_url = h.call("iptv_fetch", {{"url", "ftp://panel.test/x"}, {"dnsProvider", "system"}});
    ASSERT_FALSE(bad_url.ok);
    EXPECT_EQ(bad_url.error.rfind("Request failed: ", 0), 0u) << bad_url.error;

    // The calls above have already reached this server, so the count is compared with its value
    // here and not with zero.
    const std::size_t before = plain.requests().size();
    // The second URL is the fixture that has just answered iptv_fetch. Its refusal therefore comes
    // from the address and not from a host that is down.
    for (const std::string& url : {std::string("http://192.168.1.10/player_api.php"), plain.url("/api")}) {
        auto refused = h.call("iptv_fetch_public", {{"url", url}, {"dnsProvider", "system"}});
        EXPECT_EQ(refused.error, "provider_unreachable: address not allowed") << url;
    }
    EXPECT_EQ(plain.requests().size(), before);  // nothing was sent

    // The same server and path work above with a dnsProvider, so the missing argument is what
    // makes this call fail.
    auto missing = h.call("iptv_fetch", {{"url", plain.url("/api")}});
    EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace zoq::xtream
