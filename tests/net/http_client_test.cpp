// The HTTP clients against loopback fixture servers: what every request
// carries, redirects followed hop by hop with their limits, time-outs,
// broken and hostile servers, body caps, cancellation, TLS verification, the
// cached clients, and error texts that never show the URL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture_http.hpp"
#include "net_support.hpp"

namespace zoq::net {
namespace {

using namespace std::chrono_literals;
using zoq::test::FixtureHttpServer;
using zoq::test::FixtureRequest;
using zoq::test::Reply;
using zoq::test::Routes;

// Leaves the resolver unset and turns the system proxy off, so that proxy settings on the machine
// cannot redirect or break requests to loopback servers.
HttpClient client_with(std::uint64_t connect_s, std::uint64_t total_s) {
    ClientOptions o;
    o.connect_timeout_s = connect_s;
    o.total_timeout_s = total_s;
    o.system_proxy = false;
    return build_client(o).value();
}

// "system" selects no DoH cascade, so names go to the system resolver. Each call builds a new
// client, so tests do not share one through this helper.
HttpClient catalogue() { return build_catalog_client("system", 10, 60).value(); }

// A port on which nothing listens.
std::uint16_t closed_port() {
    // The server is destroyed on return, so the number handed back belongs to a port that was in
    // use a moment ago and has just been closed.
    FixtureHttpServer s(Routes{});
    return s.port();
}

// Redirects /hop?n=K to hop K+1 until K reaches `total`, alternating the
// forms of Location (relative, absolute path, absolute URL, scheme-relative).
zoq::test::FixtureHandler hop_chain(int total, std::uint16_t* port) {
    // The port is passed as a pointer because the handler has to exist before the server that
    // reports it. The caller must store the port before the first request and keep the variable
    // alive as long as the server.
    return [total, port](const FixtureRequest& req) -> Reply {
        int n = std::stoi(req.query_param("n").value_or("0"));
        // With a total of 10, hops 0 to 9 redirect and hop 10 answers, which makes 11 requests in
        // all.
        if (n >= total) return Reply::text(200, "arrived after " + std::to_string(n));
        std::string next = "hop?n=" + std::to_string(n + 1);
        std::string forms[] = {next, "/" + next, "http://127.0.0.1:" + std::to_string(*port) + "/" + next,
                               "//127.0.0.1:" + std::to_string(*port) + "/" + next};
        static constexpr int kStatuses[] = {301, 302, 303, 307, 308};
        // Status and form cycle at different lengths: hop 0 is a 301 with the relative form, while
        // hop 5 is again a 301 but with the absolute path. Ten hops use all five statuses and all
        // four forms.
        return Reply::redirect(kStatuses[n % 5], forms[n % 4]);
    };
}

// The checks run over both recorded requests, because a header that is right on the first one
// could be lost or added when the redirect is followed.
TEST(HttpClient, SendsBrowserUserAgentAndNoRefererOrEncodingAlsoAfterRedirect) {
    FixtureHttpServer srv(Routes{}.add("/start", {Reply::redirect(302, "/end")}).add("/end", {Reply::text(200, "ok")}));
    auto r = catalogue().fetch({srv.url("/start")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->head.final_url, srv.url("/end"));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.header("User-Agent"), std::string(BROWSER_USER_AGENT));
        EXPECT_EQ(req.header("Accept"), std::string("*/*"));
        EXPECT_FALSE(req.header("Referer")) << req.target;
        EXPECT_FALSE(req.header("Accept-Encoding")) << req.target;
    }
    // Pins the length of the constant, so an accidental edit to the text is noticed even though
    // the comparison above uses the same constant.
    EXPECT_EQ(BROWSER_USER_AGENT.size(), 111u);
}

// The first server listens on ::1 and is addressed by its IPv6 literal. The second is addressed as
// "localhost", the second argument of url() taking the place of the host.
TEST(HttpClient, ReachesIpv6LiteralsAndNamesFromTheSystemResolver) {
    FixtureHttpServer v6(Routes{}.add("/", {Reply::text(200, "six")}), {.bind = "::1"});
    auto r = catalogue().fetch({v6.url("/")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "six");
    FixtureHttpServer v4(Routes{}.add("/", {Reply::text(200, "four")}));
    r = catalogue().fetch({v4.url("/", "localhost")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "four");
}

TEST(HttpClient, ExtraHeadersAreSentAndBodiesComeAsReceived) {
    // The explicit length of 8 is needed because the text contains a zero byte, at which a plain C
    // string would end after 3 bytes. What follows is no real gzip data, so an attempt to decode
    // it would show.
    std::string gz("\x1f\x8b\x08\x00rest", 8);
    Reply gzip = Reply::text(200, gz, "application/gzip");
    gzip.headers.push_back({"Content-Encoding", "gzip"});
    FixtureHttpServer srv(Routes{}.add("/g", {gzip}));
    auto r = catalogue().fetch({srv.url("/g"), {{"Accept-Encoding", "gzip"}}}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, gz);  // not decoded
    EXPECT_EQ(srv.requests().at(0).header("Accept-Encoding"), std::string("gzip"));

    // A line break inside a header value would start a second header on the wire, so the request
    // has to be refused instead of sent.
    Request bad{srv.url("/g"), {{"X-Evil", "a\r\nInjected: 1"}}};
    EXPECT_FALSE(catalogue().fetch(bad, 1024).ok());
}

// Tests the limit from both sides with chains that differ by one redirect: the tenth is followed,
// the eleventh gives an error of kind Redirect.
TEST(HttpClient, CatalogueClientFollowsTenRedirectsAndFailsTheEleventh) {
    std::uint16_t port = 0;
    FixtureHttpServer ten(hop_chain(10, &port));
    port = ten.port();
    auto r = catalogue().fetch({ten.url("/hop?n=0")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "arrived after 10");
    // Ten redirects plus the final page.
    EXPECT_EQ(ten.requests().size(), 11u);

    std::uint16_t port11 = 0;
    FixtureHttpServer eleven(hop_chain(11, &port11));
    port11 = eleven.port();
    auto e = catalogue().fetch({eleven.url("/hop?n=0")}, 1024);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(e.error().cause, "too many redirects");
    EXPECT_EQ(eleven.requests().size(), 11u);  // the 11th redirect is not followed

    // A page that redirects to itself ends by the same limit and with the same cause as a long
    // chain.
    FixtureHttpServer loop(Routes{}.add("/loop", {Reply::redirect(302, "/loop")}));
    auto l = catalogue().fetch({loop.url("/loop")}, 1024);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().cause, "too many redirects");
}

// The refusal has two kinds: a bad target in a redirect is a Redirect error, while a bad URL given
// by the caller is InvalidUrl.
TEST(HttpClient, OnlyHttpAndHttpsForRequestsAndRedirects) {
    FixtureHttpServer srv(Routes{}
                              .add("/ftp", {Reply::redirect(302, "ftp://127.0.0.1/file")})
                              .add("/file", {Reply::redirect(301, "file:///etc/passwd")})
                              .add("/js", {Reply::redirect(302, "javascript:alert(1)")})
                              .add("/ok", {Reply::text(200, "x")}));
    for (const char* path : {"/ftp", "/file", "/js"}) {
        auto r = catalogue().fetch({srv.url(path)}, 1024);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::Redirect) << path;
    }
    std::string port = std::to_string(srv.port());
    const std::string bad[] = {"127.0.0.1:" + port + "/ok",  // no scheme: refused, never guessed
                               "ftp://127.0.0.1:" + port + "/ok", "http://", "http://a b/", "", "mailto:x@y"};
    // Two of the refused URLs name this server's own port, so an unchanged request count shows
    // that they were turned down before anything was sent.
    const auto before = srv.requests().size();
    for (const auto& url : bad) {
        auto r = catalogue().fetch({url}, 1024);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl) << url;
    }
    EXPECT_EQ(srv.requests().size(), before);
}

// Three ways to find the end of a body: the last chunk, the closing of the connection, and the
// declared length.
TEST(HttpClient, BodyFramingChunkedTrailersShortAndLongDeclaredLengths) {
    Reply chunked = Reply::text(200, std::string(10000, 'c'));
    chunked.framing = Reply::Framing::Chunked;
    // 777 does not divide 10000, so the body comes as 12 full chunks and one of 676 bytes; joining
    // them wrongly would change the result.
    chunked.chunk_size = 777;
    chunked.trailers = {{"X-Trailer", "t"}};
    Reply close_delimited = Reply::text(200, "until close");
    close_delimited.framing = Reply::Framing::Close;
    Reply short_declared = Reply::text(200, "0123456789");
    short_declared.declared_length = 4;  // the body is longer than announced
    FixtureHttpServer srv(
        Routes{}.add("/chunked", {chunked}).add("/close", {close_delimited}).add("/short", {short_declared}));

    auto r = catalogue().fetch({srv.url("/chunked")}, 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, std::string(10000, 'c'));
    // Trailers arrive after the body and must not appear among the response headers. A chunked
    // reply announces no length either, so content_length stays empty.
    EXPECT_FALSE(r->head.header("X-Trailer"));
    EXPECT_FALSE(r->head.content_length);

    r = catalogue().fetch({srv.url("/close")}, 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "until close");

    r = catalogue().fetch({srv.url("/short")}, 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->head.content_length, 4u);
    // The declared length wins: of the ten bytes sent, the first four are the body and the rest is
    // not handed over.
    EXPECT_EQ(r->body, "0123");
}

// Each case fixes both the kind of error and the point of failure. in_body is false when the
// exchange broke before a complete head and true when the body had already begun.
TEST(HttpClient, BrokenServersGiveClassifiedErrors) {
    Reply long_declared = Reply::text(200, "only ten b");
    // The reply announces 1000 bytes and carries 10, so the missing rest must give an error and
    // not a short but successful body.
    long_declared.declared_length = 1000;
    Reply reset_in_body = Reply::text(200, std::string(5000, 'r'));
    reset_in_body.action = Reply::Action::ResetInBody;
    reset_in_body.reset_after = 1000;
    Reply huge_head = Reply::text(200, "x");
    // Forty headers of 8000 characters make a head of over 320,000 bytes, which must end as a
    // Protocol error and not be stored without limit.
    for (int i = 0; i < 40; ++i) huge_head.headers.push_back({"X-Big-" + std::to_string(i), std::string(8000, 'h')});
    FixtureHttpServer srv(Routes{}
                              .add("/long", {long_declared})
                              .add("/reset", {Reply::reset()})
                              .add("/reset-body", {reset_in_body})
                              .add("/huge-head", {huge_head}));

    struct Case {
        std::string url;
        ErrorKind kind;
        bool in_body;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", ErrorKind::Connect, false},
        {srv.url("/reset"), ErrorKind::Transport, false},
        {srv.url("/long"), ErrorKind::Transport, true},
        {srv.url("/reset-body"), ErrorKind::Transport, true},
        {srv.url("/huge-head"), ErrorKind::Protocol, false},
    };
    for (const auto& c : cases) {
        auto r = catalogue().fetch({c.url}, 1 << 20);
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().text();
        EXPECT_EQ(r.error().in_body, c.in_body) << c.url << ": " << r.error().text();
        EXPECT_FALSE(r.error().message.empty());
    }
}

// The total time-out counts from start to end and is not reset by arriving data. All three stalls
// are met: no head, a body that trickles, and a head with no body after it.
TEST(HttpClient, TimeOutsEndStalledHeadsAndBodiesThatKeepFlowing) {
    Reply drip = Reply::text(200, std::string(40, 'd'));
    drip.chunk_size = 1;
    drip.chunk_delay = 100ms;  // 4 s in all, data flowing the whole time
    Reply stall_body = Reply::text(200, "never");
    stall_body.action = Reply::Action::StallBody;
    FixtureHttpServer srv(
        Routes{}.add("/stall", {Reply::stall()}).add("/drip", {drip}).add("/stall-body", {stall_body}));
    // One second is well below the 4 s the slow body needs, so the limit is reached in the middle
    // of it.
    HttpClient c = client_with(1, 1);

    auto r = c.fetch({srv.url("/stall")}, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_TRUE(r.error().is_timeout());

    std::uint64_t got = 0;
    // stream() is used here because fetch() would hide the partial data. At one byte per 100 ms
    // about ten bytes fit into the second, so the checks below only ask for more than 0 and fewer
    // than 40.
    auto s = c.stream({srv.url("/drip")}, {.on_head = {}, .on_body = [&](std::string_view chunk) {
                                               got += chunk.size();
                                               return Flow::Continue;
                                           }});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Timeout);
    // Part of the body had been delivered already, and the error has to say so.
    EXPECT_TRUE(s.error().in_body);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 40u);

    r = c.fetch({srv.url("/stall-body")}, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);

    // A per-request deadline shortens the client's total time-out.
    Request early{srv.url("/stall")};
    // The client would allow 60 s in all, so a time-out here can come only from the deadline of
    // 300 ms.
    early.deadline = Clock::now() + 300ms;
    r = client_with(10, 60).fetch(early, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

// The cap includes its own value: a body of exactly 1,048,576 bytes passes and one more byte
// fails.
TEST(HttpClient, FetchCapsDeclaredAndReceivedBodies) {
    Reply exact = Reply::text(200, "");
    exact.filler_bytes = 1 << 20;
    Reply chunked_over = exact;
    // Chunked framing announces no length, so the excess can be found only by counting what
    // arrives. The copy is taken from exact before its framing and size are changed.
    chunked_over.framing = Reply::Framing::Chunked;
    chunked_over.filler_bytes = (1 << 20) + 1;
    Reply declared_huge = Reply::text(200, "");
    declared_huge.filler_bytes = 64ull << 20;  // announced up front
    FixtureHttpServer srv(
        Routes{}.add("/exact", {exact}).add("/over", {chunked_over}).add("/declared", {declared_huge}));

    auto r = catalogue().fetch({srv.url("/exact")}, 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body.size(), 1u << 20);

    r = catalogue().fetch({srv.url("/over")}, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);

    // The declared length is known before the body: a caller refuses it
    // without receiving a byte.
    std::uint64_t delivered = 0;
    // on_head runs before the body and can end the transfer by returning Stop. Headers without a
    // length let the body through, so on_head alone is no cap for such replies.
    auto s = catalogue().stream({srv.url("/declared")},
                                {.on_head = [](const ResponseHead& h) {
                                     return h.content_length && *h.content_length > (1u << 20) ? Flow::Stop
                                                                                               : Flow::Continue;
                                 },
                                 .on_body = [&](std::string_view c) {
                                     delivered += c.size();
                                     return Flow::Continue;
                                 }});
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Stopping is the caller's own choice and therefore a success. body_complete is what tells it
    // apart from a transfer that ran to its end.
    EXPECT_FALSE(s->body_complete);
    EXPECT_EQ(s->head.content_length, 64ull << 20);
    EXPECT_EQ(delivered, 0u);
    r = catalogue().fetch({srv.url("/declared")}, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);

    // A large body streams through without being held.
    s = catalogue().stream({srv.url("/declared")}, {.on_head = {}, .on_body = [&](std::string_view c) {
                                                        delivered += c.size();
                                                        return Flow::Continue;
                                                    }});
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(s->body_complete);
    // The refused stream left the counter at 0, so the sum is that of the second stream alone:
    // 67,108,864 bytes.
    EXPECT_EQ(delivered, 64ull << 20);
}

// Cancellation has to work in both waiting states, before a head has come and between two pieces
// of a body.
TEST(HttpClient, CancelFromAnotherThreadEndsAWaitingRequest) {
    Reply drip = Reply::text(200, std::string(1000, 'd'));
    drip.chunk_size = 1;
    drip.chunk_delay = 50ms;
    FixtureHttpServer srv(Routes{}.add("/stall", {Reply::stall()}).add("/drip", {drip}));
    // The limits are far beyond the length of the test, so an early end cannot be a time-out; the
    // slow body alone would take 50 s.
    HttpClient c = client_with(10, 600);

    for (const char* path : {"/stall", "/drip"}) {
        // A new request for each path brings a cancel token that has not been used, since the
        // first round cancels its own.
        Request req{srv.url(path)};
        const auto seen = srv.requests().size();
        // The thread waits until the server has seen the request and then 100 ms more, so the
        // cancel falls into the waiting phase and not before the connection. It uses req by
        // reference, so it has to be joined before the round ends.
        std::thread canceller([&] {
            while (srv.requests().size() == seen) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(100ms);
            req.cancel.cancel();
        });
        auto r = c.fetch(req, 1 << 20);
        canceller.join();
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << path;
    }

    // A request cancelled beforehand must fail without opening a connection, hence the comparison
    // of the server's connection count.
    Request already{srv.url("/drip")};
    already.cancel.cancel();
    const auto connections = srv.connections();
    auto r = c.fetch(already, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(srv.connections(), connections);
}

// The reply comes in five pieces with pauses of 20 ms, which makes the six requests overlap on the
// one client. A mix-up between them would show as a wrong body.
TEST(HttpClient, OneClientServesConcurrentRequests) {
    Reply slow = Reply::text(200, "abcdefghij");
    slow.chunk_size = 2;
    slow.chunk_delay = 20ms;
    FixtureHttpServer srv(Routes{}.add("/slow", {slow}));
    HttpClient c = catalogue();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto r = c.fetch({srv.url("/slow")}, 1024);
            // The threads only count successes, in an atomic because several may finish together;
            // the check itself is made after all have been joined.
            if (r.ok() && r->body == "abcdefghij") ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}

// Three steps: an unknown authority is refused, the same server is accepted once its authority is
// known, and a known authority is still not enough when the host does not match.
TEST(HttpClient, HttpsVerifiesCertificateAndHostName) {
    zoq::test::SeamReset reset;
    FixtureHttpServer srv(Routes{}.add("/", {Reply::text(200, "secure")}), {.tls = true});

    auto untrusted = catalogue().fetch({srv.url("/")}, 1024);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().kind, ErrorKind::Certificate) << untrusted.error().text();
    EXPECT_TRUE(untrusted.error().mentions_certificate());

    // Set before the trusting client is built. The client used above had no such override and
    // refused the same server.
    testing::set_ca_file_override(zoq::test::TestCa::shared().ca_file().string());
    HttpClient trusting = catalogue();
    auto r = trusting.fetch({srv.url("/")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "secure");
    // The certificate is valid for the name as well as for the address, so both ways of reaching
    // the server pass.
    r = trusting.fetch({srv.url("/", "localhost")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();

    // The certificate does not name 127.0.0.2.
    FixtureHttpServer other(Routes{}.add("/", {Reply::text(200, "x")}), {.tls = true, .bind = "127.0.0.2"});
    auto mismatch = trusting.fetch({other.url("/")}, 1024);
    ASSERT_FALSE(mismatch.ok());
    // A wrong host gives the same kind as an unknown authority, so callers need to handle only
    // one.
    EXPECT_EQ(mismatch.error().kind, ErrorKind::Certificate) << mismatch.error().text();
    EXPECT_TRUE(mismatch.error().mentions_certificate());
}

// The secrets stand in each place a URL can hold them: before the host, in the path, in the query
// and in the target of a redirect. The four URLs also fail in different ways: refused connection,
// refused redirect, time-out and invalid URL.
TEST(HttpClient, ErrorTextsNeverCarryTheUrlOrItsCredentials) {
    FixtureHttpServer srv(Routes{}
                              .add("/live/usr9/pw9secret/1.ts", {Reply::redirect(302, "ftp://x/usr9/pw9secret")})
                              .add("/stall", {Reply::stall()}));
    const std::string creds = "usr9:pw9secret@";
    const std::string port = std::to_string(srv.port());
    const std::string urls[] = {
        "http://" + creds + "127.0.0.1:" + std::to_string(closed_port()) + "/player_api.php?username=usr9&password=pw9secret",
        "http://127.0.0.1:" + port + "/live/usr9/pw9secret/1.ts",
        "http://127.0.0.1:" + port + "/stall?username=usr9&password=pw9secret",
        "notaurl/usr9/pw9secret",
    };
    // The short limits keep the stalled case to about a second.
    HttpClient c = client_with(1, 1);
    for (const auto& url : urls) {
        auto r = c.fetch({url}, 1024);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().text().find("pw9secret"), std::string::npos) << r.error().text();
        EXPECT_EQ(r.error().text().find("usr9"), std::string::npos) << r.error().text();
    }
}

// Comparing two clients tells whether they are the same cached one. Any difference in the text
// gives another entry, even for texts that all lead to the system resolver.
TEST(CachedClients, OneClientPerProviderTextByteForByte) {
    // The capture has to begin before the first lookup, because a build line is written once per
    // entry. The counts at the end also rely on none of these texts having been asked for earlier
    // in the process.
    zoq::test::LogCapture logs;
    auto a = catalog_client_for_provider("system");
    auto b = catalog_client_for_provider("system");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*catalog_client_for_provider("") == *a);
    EXPECT_FALSE(*catalog_client_for_provider("whatever") == *a);
    EXPECT_FALSE(*catalog_client_for_provider("Cloudflare") == *catalog_client_for_provider("cloudflare"));
    // Public and catalogue clients are kept apart even for the same provider text.
    EXPECT_FALSE(*public_client_for_provider("system") == *a);

    // Two first calls for a new text build one client.
    std::vector<std::optional<HttpClient>> got(8);
    std::vector<std::thread> threads;
    // Eight threads ask for a text that has no entry yet, each writing to a slot of its own, so
    // the vector needs no lock. It must not be resized while they run.
    for (auto& slot : got) threads.emplace_back([&slot] { slot = catalog_client_for_provider("fresh-text").value(); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_TRUE(*g == *got[0]);

    // One build line per new entry: "", whatever, Cloudflare, fresh-text, system on system resolver; cloudflare on the cascade.
    EXPECT_EQ(logs.matching("[HTTP] Client catalogue/guide avec DNS DoH cascade (provider: cloudflare)").size(), 1u);
    // "Cloudflare" with a capital falls to the system resolver, so it must not appear in a cascade
    // line.
    EXPECT_EQ(logs.matching("(provider: Cloudflare)").size(), 0u);
    EXPECT_EQ(logs.matching("[HTTP] Client catalogue/guide avec DNS système").size(), 5u);
    // Five system lines and one cascade line make 6, so building the public client adds none under
    // this log target.
    EXPECT_EQ(logs.matching("zoqplayer_lib::http").size(), 6u);
}

// A zero limit is refused when the client is built, before any request. The error is plain text,
// and the check with rfind at position 0 asks only for the prefix.
TEST(ClientBuilders, RefuseZeroTimeOutsWithTheBuilderPrefix) {
    auto r = build_catalog_client("system", 0, 60);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("HTTP client build failed: ", 0), 0u) << r.error();
    EXPECT_TRUE(build_catalog_client("system", 15, 300).ok());
}

// head_only returns as soon as the final status is known. A 404 is therefore a successful probe
// whose status the caller has to judge, and a redirect is followed to the status behind it.
TEST(StreamProbeClient, ReadsOnlyTheStatusWhateverTheServerSends) {
    Reply ranged = Reply::text(206, "x");
    ranged.headers.push_back({"Content-Range", "bytes 0-0/100000000"});
    Reply whole = Reply::text(200, "");
    // 512 MiB is far more than a probe may load; a client that read the body to its end would make
    // this case very slow.
    whole.filler_bytes = 512ull << 20;  // ignores the range: the body is never read
    FixtureHttpServer srv(Routes{}
                              .add("/ranged", {ranged})
                              .add("/whole", {whole})
                              .add("/missing", {Reply::text(404, "no")})
                              .add("/moved", {Reply::redirect(302, "/ranged")}));
    HttpClient probe = build_stream_probe_client().value();
    struct Case {
        const char* path;
        int status;
    } cases[] = {{"/ranged", 206}, {"/whole", 200}, {"/missing", 404}, {"/moved", 206}};
    for (const auto& c : cases) {
        auto h = probe.head_only({srv.url(c.path), {{"Range", "bytes=0-0"}}});
        ASSERT_TRUE(h.ok()) << c.path << ": " << h.error().text();
        EXPECT_EQ(h->status, c.status) << c.path;
    }
    // Entry 0 is the request of the first case, and it shows that the caller's range header was
    // sent.
    EXPECT_EQ(srv.requests().at(0).header("Range"), std::string("bytes=0-0"));
}

// The poster client has a stricter rule than the catalogue client and its own error cause. The
// rule is tested through real chains and also directly through its function.
TEST(PosterClient, ThreeRedirectsAtMostAndNeverFromHttpsToHttp) {
    zoq::test::SeamReset reset;
    std::uint16_t port = 0;
    FixtureHttpServer three(hop_chain(3, &port));
    port = three.port();
    HttpClient poster = build_poster_client().value();
    auto r = poster.fetch({three.url("/hop?n=0")}, 3 << 20);
    ASSERT_TRUE(r.ok()) << r.error().text();

    // One redirect more than allowed: hops 0 to 3 each redirect, and the fourth is the one
    // refused.
    std::uint16_t port4 = 0;
    FixtureHttpServer four(hop_chain(4, &port4));
    port4 = four.port();
    r = poster.fetch({four.url("/hop?n=0")}, 3 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause, "redirection refusée");

    EXPECT_TRUE(poster_redirect_allowed(1, "https://a/", "https://b/"));
    // Going from http to https is allowed, and the third redirect is the last one that passes. The
    // two refusals below each break one rule alone: the count, then the change from https to http.
    EXPECT_TRUE(poster_redirect_allowed(3, "http://a/", "https://b/"));
    EXPECT_FALSE(poster_redirect_allowed(4, "http://a/", "http://b/"));
    EXPECT_FALSE(poster_redirect_allowed(1, "https://a/", "http://b/"));

    testing::set_ca_file_override(zoq::test::TestCa::shared().ca_file().string());
    FixtureHttpServer plain(Routes{}.add("/img", {Reply::text(200, "img")}));
    FixtureHttpServer tls(Routes{}.add("/down", {Reply::redirect(302, plain.url("/img"))}), {.tls = true});
    // Built anew after the override above, so the TLS server is accepted and the refusal comes
    // from the redirect and not from the certificate.
    r = build_poster_client().value().fetch({tls.url("/down")}, 3 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cause, "redirection refusée");
    // The refusal has to come before the next hop is contacted, so the plain server must not have
    // seen a request.
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace zoq::net
