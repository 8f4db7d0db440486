// The DNS cascade against two loopback DNS-over-HTTPS responders standing in
// for Cloudflare and Quad9: the order set by the provider text, the fall to
// the next service on failure or after 3 s, the system fallback (asked only
// for "localhost" or names it refuses by itself), and the catalogue client
// resolving through it.
#include <gtest/gtest.h>

#include "fixture_doh.hpp"
#include "fixture_http.hpp"
#include "net_support.hpp"

namespace zoq::net {
namespace {

using zoq::test::DohPresetsScope;
using zoq::test::DohResponder;
using zoq::test::FixtureHttpServer;
using zoq::test::LogCapture;
using zoq::test::Reply;
using zoq::test::Routes;

// The system resolver refuses a name with a label over 63 bytes without
// sending any query.
const std::string kUnresolvable = std::string(64, 'n') + ".test";

struct TwoServices {
    DohResponder cloudflare, quad9;
    DohPresetsScope scope{cloudflare, quad9};
    TwoServices() {
        cloudflare.set_record("panel.test", {"198.51.100.1"});
        quad9.set_record("panel.test", {"198.51.100.2"});
    }
};

std::string first_address(const Result<Addresses>& r) {
    return r.ok() && !r->empty() ? r->front().to_string() : std::string("<none>");
}

// The provider text is matched exactly: a capital letter or a leading space is enough to give no
// cascade at all, which is reported as a null pointer and not as an error.
TEST(DnsCascade, ProviderTextSetsTheOrderByteForByte) {
    TwoServices s;
    struct Case {
        const char* provider;
        bool cascade;
        const char* answer;
    } cases[] = {
        {"cloudflare", true, "198.51.100.1"},
        {"quad9", true, "198.51.100.2"},
        {"Quad9", false, ""},
        {" quad9", false, ""},
        {"Cloudflare", false, ""},
        {"system", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto cascade = cascade_for_provider(c.provider);
        ASSERT_EQ(cascade != nullptr, c.cascade) << "'" << c.provider << "'";
        // Five of the seven texts give null here, so the loop has to move on before the pointer is
        // used. Their empty answer field is not compared with anything.
        if (!cascade) continue;
        EXPECT_EQ(cascade->size(), 2u);
        EXPECT_EQ(first_address(cascade->resolve("panel.test", {})), c.answer) << c.provider;
    }
    // Only the first service was asked each time (one A query each).
    EXPECT_EQ(s.cloudflare.queried(), std::vector<std::string>{"panel.test"});
    EXPECT_EQ(s.quad9.queried(), std::vector<std::string>{"panel.test"});
    // The other service stays in the cascade as second choice, as the size of 2 above shows; the
    // provider text decides which group stands at the front.
    EXPECT_EQ(doh_groups_for_provider("quad9").front().label, "quad9");
}

// No TwoServices here, since the values expected are the real presets and not the loopback ones.
// The addresses are IP literals, so reaching a service needs no name lookup first.
TEST(DnsCascade, RealPresetsNameTheServices) {
    DohServerGroup cf = cloudflare_preset(), q9 = quad9_preset();
    EXPECT_EQ(cf.tls_name, "cloudflare-dns.com");
    EXPECT_EQ(cf.addresses, (std::vector<std::string>{"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}));
    EXPECT_EQ(q9.tls_name, "dns.quad9.net");
    EXPECT_EQ(q9.addresses, (std::vector<std::string>{"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}));
    EXPECT_EQ(cf.path, "/dns-query");
    EXPECT_EQ(q9.port, 443);
}

// A DNS-level failure code and an HTTP-level error have to lead to the same fall, so both modes
// run through the same checks, each with new responders.
TEST(DnsCascade, FailingFirstServiceFallsToTheSecond) {
    for (auto mode : {DohResponder::Mode::ServFail, DohResponder::Mode::HttpError}) {
        TwoServices s;
        s.cloudflare.set_mode(mode);
        LogCapture logs("zoqplayer_lib::dns=debug");
        auto r = cascade_for_provider("cloudflare")->resolve("panel.test", {});
        EXPECT_EQ(first_address(r), "198.51.100.2");
        int failed = logs.index_of("[DNS Cascade] DoH #1 en échec");
        int detail = logs.index_of("[DNS Cascade] DoH #1 erreur pour panel.test: ");
        int resolved = logs.index_of("[DNS Cascade] Résolu via DoH #2: panel.test → 198.51.100.2");
        // index_of gives -1 for a line that is absent. Requiring the first index to be at least 0
        // therefore makes the two comparisons below prove presence as well as order.
        EXPECT_GE(failed, 0);
        EXPECT_GT(detail, failed);
        EXPECT_GT(resolved, detail);
        EXPECT_EQ(logs.index_of("Fallback"), -1);
    }
}

// The number in the log line is the place in the cascade, not a fixed service: with "quad9" as
// provider text, DoH #1 is Quad9 and the answer comes from Cloudflare's responder.
TEST(DnsCascade, StalledServiceIsLeftAfterThreeSeconds) {
    TwoServices s;
    s.quad9.set_mode(DohResponder::Mode::Stall);
    LogCapture logs;
    auto r = cascade_for_provider("quad9")->resolve("panel.test", {});
    EXPECT_EQ(first_address(r), "198.51.100.1");
    EXPECT_EQ(logs.matching("[DNS Cascade] DoH #1 timeout (3s)").size(), 1u);
    // A time-out has a log line of its own and must not be reported as a failure too.
    EXPECT_TRUE(logs.matching("en échec").empty());
}

// Takes about six seconds, because the 3 s limit is spent on each service in turn before the
// system resolver is asked.
TEST(DnsCascade, BothServicesStallThenTheSystemResolverAnswers) {
    TwoServices s;
    s.cloudflare.set_mode(DohResponder::Mode::Stall);
    s.quad9.set_mode(DohResponder::Mode::Stall);
    LogCapture logs("zoqplayer_lib::dns=debug");
    auto r = cascade_for_provider("cloudflare")->resolve("localhost", {});
    EXPECT_EQ(first_address(r), "127.0.0.1");
    int t1 = logs.index_of("[DNS Cascade] DoH #1 timeout (3s)");
    int t2 = logs.index_of("[DNS Cascade] DoH #2 timeout (3s)");
    int fb = logs.index_of("[DNS Cascade] Fallback DNS système");
    // The general fallback text is the beginning of this longer one, so it matches both lines.
    // index_of returns the first match, and a strictly larger index here proves that two separate
    // lines were written, the general one first.
    int fbd = logs.index_of("[DNS Cascade] Fallback DNS système pour localhost");
    EXPECT_GE(t1, 0);
    EXPECT_GT(t2, t1);
    EXPECT_GT(fb, t2);
    EXPECT_GT(fbd, fb);
}

TEST(DnsCascade, AllFailingGivesTheSystemResolversError) {
    TwoServices s;
    s.cloudflare.set_mode(DohResponder::Mode::ServFail);
    s.quad9.set_mode(DohResponder::Mode::HttpError);
    LogCapture logs;
    auto r = cascade_for_provider("cloudflare")->resolve(kUnresolvable, {});
    ASSERT_FALSE(r.ok());
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix;
    // what follows it is left open because it depends on the system.
    EXPECT_EQ(r.error().rfind("failed to lookup address information: ", 0), 0u) << r.error();
    EXPECT_EQ(logs.matching("en échec").size(), 2u);
    // With the default capture a single fallback line is seen. The debug filter used in the test
    // above also lets the line naming the host through, which would make the count 2.
    EXPECT_EQ(logs.matching("[DNS Cascade] Fallback DNS système").size(), 1u);
}

// A valid answer holding no address is a result and not a failure: neither the second service nor
// the system resolver is asked, and the caller gets success with an empty list.
TEST(DnsCascade, AnswerWithoutAddressEndsTheCascade) {
    TwoServices s;
    s.cloudflare.set_mode(DohResponder::Mode::Empty);
    LogCapture logs;
    auto r = cascade_for_provider("cloudflare")->resolve("panel.test", {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(s.cloudflare.queried(), (std::vector<std::string>{"panel.test", "panel.test"}));  // A, then AAAA
    EXPECT_TRUE(s.quad9.queried().empty());
    EXPECT_EQ(logs.index_of("Fallback"), -1);
}

// One group has no address and the other has text that is not an address. Each is dropped with log
// lines while the usable group between them is kept, so one bad entry does not cost the whole
// cascade.
TEST(DnsCascade, UnbuildableServicesAreLeftOut) {
    DohResponder good;
    good.set_record("panel.test", {"198.51.100.7"});
    DohServerGroup broken = good.group("broken");
    broken.addresses = {};
    DohServerGroup garbled = good.group("garbled");
    garbled.addresses = {"not-an-address"};
    LogCapture logs("zoqplayer_lib::dns=debug");

    auto resolvers = build_doh_resolvers({broken, good.group("good"), garbled});
    EXPECT_EQ(resolvers.size(), 1u);
    // The short text matches all four lines, and the form ending in a colon matches the two that
    // carry a detail. Both counts have to be taken before the broken group is built again below,
    // which would log more.
    EXPECT_EQ(logs.matching("[DNS Cascade] Résolveur DoH indisponible").size(), 4u);  // two Warn + two Debug
    EXPECT_EQ(logs.matching("[DNS Cascade] Résolveur DoH indisponible : ").size(), 2u);
    EXPECT_EQ(first_address(CascadeResolver(resolvers).resolve("panel.test", {})), "198.51.100.7");

    // An empty cascade goes straight to the system resolver.
    CascadeResolver none(build_doh_resolvers({broken}));
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(first_address(none.resolve("localhost", {})), "127.0.0.1");
    // A count of 1 also shows that the resolve through the good service above did not fall back.
    EXPECT_EQ(logs.matching("[DNS Cascade] Fallback DNS système pour localhost").size(), 1u);
}

// Three lookups through one cascade cost one query. The fourth goes through a second cascade and
// raises the total to 2, so the cache belongs to the resolver object and is not shared by provider
// text.
TEST(DnsCascade, AnswersAreCachedPerResolver) {
    TwoServices s;
    auto cascade = cascade_for_provider("cloudflare");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first_address(cascade->resolve("panel.test", {})), "198.51.100.1");
    EXPECT_EQ(s.cloudflare.queried().size(), 1u);
    // A new cascade has resolvers, and caches, of its own.
    EXPECT_EQ(first_address(cascade_for_provider("cloudflare")->resolve("panel.test", {})), "198.51.100.1");
    EXPECT_EQ(s.cloudflare.queried().size(), 2u);
}

TEST(CatalogueClientDns, HostNamesGoThroughTheCascadeAndIpLiteralsDoNot) {
    TwoServices s;
    // Points the name at loopback, so a client that resolves through the cascade really reaches
    // the fixture server.
    s.cloudflare.set_record("panel.test", {"127.0.0.1"});
    FixtureHttpServer srv(Routes{}.add("/player_api.php", {Reply::json("[]")}));
    LogCapture logs("zoqplayer_lib::dns=debug");
    HttpClient client = build_catalog_client("cloudflare", 10, 60).value();

    auto r = client.fetch({srv.url("/player_api.php", "panel.test")}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "[]");
    // The request still carries the host name with its port, not the address the name resolved to.
    EXPECT_EQ(srv.requests().at(0).header("Host"), "panel.test:" + std::to_string(srv.port()));
    EXPECT_EQ(logs.matching("Résolu via DoH #1: panel.test → 127.0.0.1").size(), 1u);

    // Both counts are taken just before the request to the IP literal; if they have not moved
    // afterwards, that request neither sent a query nor logged a lookup.
    const auto queries = s.cloudflare.queried().size();
    const auto lines = logs.all().size();
    r = client.fetch({srv.url("/player_api.php")}, 1024);  // 127.0.0.1 literal
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(s.cloudflare.queried().size(), queries);
    EXPECT_EQ(logs.all().size(), lines);

    // A name that no service knows and the system refuses: a connection failure.
    auto e = client.fetch({"http://" + kUnresolvable + ":" + std::to_string(srv.port()) + "/"}, 1024);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::Dns) << e.error().text();
    // A lookup failure keeps its own kind, yet it also counts as a connection failure for callers
    // that ask only that.
    EXPECT_TRUE(e.error().is_connect());
}

// The connect limit of 1 s is shorter than the cascade's 3 s per service, and the total of 60 s is
// too long to be what ends the request. The lookup never finishes, so the port in the URL plays no
// part.
TEST(CatalogueClientDns, NameLookupCountsTowardsTheConnectTimeOut) {
    TwoServices s;
    s.cloudflare.set_mode(DohResponder::Mode::Stall);
    ClientOptions o;
    o.connect_timeout_s = 1;
    o.total_timeout_s = 60;
    o.resolver = cascade_for_provider("cloudflare");
    HttpClient client = build_client(o).value();
    auto r = client.fetch({"http://panel.test:9/"}, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().text();
    EXPECT_TRUE(s.quad9.queried().empty());  // the 1 s was used up on the first service
}

}  // namespace
}  // namespace zoq::net
