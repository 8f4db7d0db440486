// The public-only client end to end, and the proxy settings of the clients.
// Names resolve through a loopback DoH responder; the guard's test seam lets
// 127.0.0.1 count as public where a test needs a reachable "public" server,
// while 127.0.0.2 and private ranges stay refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture_doh.hpp"
#include "fixture_http.hpp"
#include "fixture_proxy.hpp"
#include "net_support.hpp"

namespace zoq::net {
namespace {

using zoq::test::DohPresetsScope;
using zoq::test::DohResponder;
using zoq::test::FixtureHttpServer;
using zoq::test::FixtureRequest;
using zoq::test::ip;
using zoq::test::Reply;
using zoq::test::Routes;
using zoq::test::SeamReset;

// Fetches from loopback servers to show at which point the public-only client stops a request:
// when a name is looked up, when the socket is opened, or when a redirect is about to be followed.
// The servers count connections, so a refusal can be told from a request that arrived. Names, seam
// and environment are put in place before the client that depends on them is built. Names gives
// both DoH responders the same records, so a test may use either provider; its preset scope is
// declared after the responders and so ends before them.
struct Names {
    DohResponder cloudflare, quad9;
    DohPresetsScope scope{cloudflare, quad9};
    Names() {
        for (auto* r : {&cloudflare, &quad9}) {
            r->set_record("panel.test", {"127.0.0.1"});
            r->set_record("private.test", {"10.1.2.3"});
            r->set_record("inner.test", {"127.0.0.2"});
            r->set_record("mixed.test", {"10.0.0.1", "127.0.0.1", "192.168.1.1"});
        }
    }
};

// Builds a new client at each call, so it is made under the environment of that moment. With Names
// in scope its lookups go to the responders; tests without Names give it IP literals, which need
// no lookup.
HttpClient public_client() { return build_public_client("cloudflare", 10, 60).value(); }

TEST(PublicClient, NamesResolvingToLocalOrPrivateAddressesAreRefusedBeforeAnyByte) {
    Names names;
    FixtureHttpServer srv(Routes{}.add("/", {Reply::text(200, "must not be reached")}));
    struct Case {
        std::string provider, host;
    } cases[] = {{"cloudflare", "panel.test"}, {"quad9", "private.test"}, {"system", "localhost"}};
    for (const auto& c : cases) {
        // The URL carries the server's own port, so an unfiltered lookup of panel.test would reach
        // it and show up in the connection count.
        auto r = build_public_client(c.provider, 10, 60).value().fetch({srv.url("/", c.host)}, 1024);
        ASSERT_FALSE(r.ok()) << c.host;
        EXPECT_EQ(r.error().cause, "no public address") << r.error().text();
        EXPECT_TRUE(r.error().is_connect());
        // check_public_url lets names through: they are judged at lookup.
        EXPECT_TRUE(check_public_url(srv.url("/", c.host)).ok());
    }
    EXPECT_EQ(srv.connections(), 0u);
}

TEST(PublicClient, IpLiteralsAreRefusedOnTheSocketEvenWithoutTheUrlCheck) {
    FixtureHttpServer srv(Routes{}.add("/", {Reply::text(200, "no")}));
    // check_public_url is not called, and a literal has no lookup to filter it, so the refusal
    // comes from the check on the socket.
    auto r = public_client().fetch({srv.url("/")}, 1024);  // http://127.0.0.1:port/
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Connect);
    EXPECT_EQ(r.error().cause, "no public address");
    EXPECT_EQ(srv.connections(), 0u);
}

TEST(PublicClient, OnlyTheAllowedAddressesOfANameAreKept) {
    Names names;
    SeamReset reset;
    testing::set_guard_extra_public({ip("127.0.0.1")});
    PublicOnlyResolver resolver(cascade_for_provider("cloudflare"));
    auto r = resolver.resolve("mixed.test", {});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().to_string(), "127.0.0.1");
    // When no address is left the result is an error, not an empty list.
    EXPECT_EQ(resolver.resolve("private.test", {}).error(), "no public address");

    FixtureHttpServer srv(Routes{}.add("/", {Reply::text(200, "public")}));
    auto f = public_client().fetch({srv.url("/", "mixed.test")}, 1024);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->body, "public");
}

TEST(PublicClient, TheSocketActuallyOpenedIsCheckedAgain) {
    // The lookup accepts 127.0.0.1, the socket check does not: the name
    // passed its lookup, yet nothing is connected.
    Names names;
    SeamReset reset;
    testing::set_guard_extra_public({ip("127.0.0.1")}, /*also_at_connect=*/false);
    FixtureHttpServer srv(Routes{}.add("/", {Reply::text(200, "no")}));
    auto r = public_client().fetch({srv.url("/", "panel.test")}, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().text();
    EXPECT_EQ(r.error().cause, "no public address");
    EXPECT_EQ(srv.connections(), 0u);
}

TEST(PublicClient, FourRedirectsAtMostEachToAPublicTarget) {
    Names names;
    SeamReset reset;
    testing::set_guard_extra_public({ip("127.0.0.1")});
    FixtureHttpServer inner(Routes{}.add("/", {Reply::text(200, "inner")}), {.bind = "127.0.0.2"});
    const std::string inner_url = inner.url("/", "inner.test");
    FixtureHttpServer srv([&](const FixtureRequest& req) -> Reply {
        int n = std::stoi(req.query_param("n").value_or("0"));
        int stop = std::stoi(req.query_param("stop").value_or("0"));
        std::string to = req.query_param("to").value_or("");
        // n counts the redirects made so far and stop is the count at which the chain ends. With
        // stop=2 the server answers n=0 and n=1 with a redirect, and n=2 with the reply that to
        // selects or else the final text.
        if (n == stop) {
            if (to == "private") return Reply::redirect(302, "http://192.168.1.1/");
            if (to == "inner") return Reply::redirect(302, inner_url);
            if (to == "loopback") return Reply::redirect(302, "http://127.0.0.2:" + std::to_string(inner.port()) + "/");
            return Reply::text(200, "done");
        }
        // The relative target keeps host and port, so the next hop goes to panel.test again.
        return Reply::redirect(302, "/?n=" + std::to_string(n + 1) + "&stop=" + std::to_string(stop) + "&to=" + to);
    });
    auto get = [&](int stop, const std::string& to) {
        return public_client().fetch(
            {srv.url("/?n=0&stop=" + std::to_string(stop) + "&to=" + to, "panel.test")}, 1024);
    };

    auto four = get(4, "");
    ASSERT_TRUE(four.ok()) << four.error().text();
    EXPECT_EQ(four->body, "done");
    auto five = get(5, "");
    ASSERT_FALSE(five.ok());
    EXPECT_EQ(five.error().cause, "too many redirects");

    // At 0 the first answer is the forbidden redirect; at 2 it follows two permitted ones, which
    // shows that later hops are judged too.
    for (int at : {0, 2}) {
        auto priv = get(at, "private");
        ASSERT_FALSE(priv.ok());
        EXPECT_EQ(priv.error().kind, ErrorKind::Redirect);
        EXPECT_EQ(priv.error().cause, "redirect to a non-public address") << at;
        auto lit = get(at, "loopback");
        ASSERT_FALSE(lit.ok());
        EXPECT_EQ(lit.error().cause, "redirect to a non-public address") << at;
        // A name is followed, then refused at its lookup.
        auto name = get(at, "inner");
        ASSERT_FALSE(name.ok());
        EXPECT_EQ(name.error().cause, "no public address") << at;
    }
    // Has to come before the catalogue fetch below, which does reach the inner server.
    EXPECT_EQ(inner.connections(), 0u);

    // The catalogue client follows the same redirect to the inner server.
    auto cat = build_catalog_client("cloudflare", 10, 60).value().fetch(
        {srv.url("/?n=0&stop=1&to=inner", "panel.test")}, 1024);
    ASSERT_TRUE(cat.ok()) << cat.error().text();
    EXPECT_EQ(cat->body, "inner");
}

// Sets environment variables for its life and restores them.
class EnvScope {
public:
    // Clears all the proxy variables before setting the given ones, so the machine's own settings
    // cannot leak in. Old values are copied because the pointer from getenv may not survive a
    // later setenv or unsetenv.
    EnvScope(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const char* name : kProxyVars) {
            const char* old = std::getenv(name);
            // No value means the variable was unset, which is restored differently from one that
            // was set but empty.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::unsetenv(name);
        }
        for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
    }
    ~EnvScope() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k, v->c_str(), 1);
            else ::unsetenv(k);
        }
    }

private:
    // Only these names are saved and restored, so a variable outside the list would stay changed
    // after the scope.
    static constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                 "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ProxySettings, CatalogueClientUsesTheEnvironmentsProxyAndPublicClientGoesDirect) {
    SeamReset reset;
    // The https fetches below have to verify the TLS fixture's certificate, which needs the tests'
    // own CA.
    testing::set_ca_file_override(zoq::test::TestCa::shared().ca_file().string());
    testing::set_guard_extra_public({ip("127.0.0.1")});
    FixtureHttpServer plain(Routes{}.add("/p", {Reply::text(200, "plain")}));
    FixtureHttpServer tls(Routes{}.add("/s", {Reply::text(200, "secure")}), {.tls = true});
    const std::string plain_hostport = "127.0.0.1:" + std::to_string(plain.port());
    const std::string tls_hostport = "127.0.0.1:" + std::to_string(tls.port());

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> vars;  // variable, set to the proxy URL (else "127.0.0.1")
        bool plain_proxied, tls_proxied;
    } cases[] = {
        {"upper case", {{"HTTP_PROXY", true}, {"HTTPS_PROXY", true}}, true, true},
        {"lower case", {{"http_proxy", true}, {"https_proxy", true}}, true, true},
        {"https only", {{"HTTPS_PROXY", true}}, false, true},
        {"all", {{"ALL_PROXY", true}}, true, true},
        {"no_proxy address", {{"ALL_PROXY", true}, {"NO_PROXY", false}}, false, false},
        {"none", {}, false, false},
    };
    for (const auto& c : cases) {
        zoq::test::FixtureProxy proxy;
        std::vector<std::pair<const char*, std::string>> env;
        for (const auto& [var, is_proxy] : c.vars) env.push_back({var, is_proxy ? proxy.url() : "localhost, 127.0.0.1"});
        // Without arguments the scope only clears the variables; the loop after it sets this
        // case's, and the destructor undoes those too. Both clients are built later, since the
        // proxy is read at build time.
        EnvScope scope{};
        for (const auto& [k, v] : env) ::setenv(k, v.c_str(), 1);

        HttpClient catalogue = build_catalog_client("system", 10, 60).value();
        auto p = catalogue.fetch({plain.url("/p")}, 1024);
        auto s = catalogue.fetch({tls.url("/s")}, 1024);
        ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().text();
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
        EXPECT_EQ(p->body, "plain");
        EXPECT_EQ(s->body, "secure");
        std::vector<std::string> expected;
        // Plain HTTP reaches a proxy as a GET with the full URL, HTTPS as a CONNECT to host and
        // port. Comparing the whole list also rules out extra requests.
        if (c.plain_proxied) expected.push_back("GET http://" + plain_hostport + "/p HTTP/1.1");
        if (c.tls_proxied) expected.push_back("CONNECT " + tls_hostport + " HTTP/1.1");
        EXPECT_EQ(proxy.seen(), expected) << c.name;

        // The variables are still set while the public client is built and used, so an unchanged
        // count shows that it ignores them.
        const auto before = proxy.seen().size();
        HttpClient pub = public_client();
        ASSERT_TRUE(pub.fetch({plain.url("/p")}, 1024).ok()) << c.name;
        ASSERT_TRUE(pub.fetch({tls.url("/s")}, 1024).ok()) << c.name;
        EXPECT_EQ(proxy.seen().size(), before) << c.name;
    }
}

TEST(ProxySettings, ProxyIsReadWhenTheClientIsBuilt) {
    SeamReset reset;
    FixtureHttpServer plain(Routes{}.add("/p", {Reply::text(200, "plain")}));
    zoq::test::FixtureProxy proxy;
    HttpClient before_env = build_catalog_client("system", 10, 60).value();
    EnvScope scope{{"HTTP_PROXY", proxy.url()}};
    // Built before HTTP_PROXY was set, this client goes direct; the one built below, inside the
    // scope, sends its single request through the proxy.
    ASSERT_TRUE(before_env.fetch({plain.url("/p")}, 1024).ok());
    EXPECT_TRUE(proxy.seen().empty());
    ASSERT_TRUE(build_catalog_client("system", 10, 60).value().fetch({plain.url("/p")}, 1024).ok());
    EXPECT_EQ(proxy.seen().size(), 1u);
}

}  // namespace
}  // namespace zoq::net
