// The public-address guard's rules as tables: IPv4 boundaries, IPv6 forms
// (mapped, NAT64, 6to4, local and reserved ranges), URLs with odd numeric
// hosts, and the redirect policy. No network.
#include <gtest/gtest.h>

#include "net_support.hpp"

namespace zoq::net {
namespace {

using zoq::test::ip;

// Calls the address guard's functions directly and compares their verdicts with expected ones. The
// layers judge different things: the address functions settle a parsed address, while the URL
// check and the redirect policy settle schemes and numeric hosts but let names through, because a
// name has no address until it is looked up. The last test widens the guard through its seam,
// which is shared state outside the test, so it holds a SeamReset that clears the seam on leaving.
TEST(PublicAddressTable, Ipv4RangesAndTheirBoundaries) {
    struct Case {
        const char* address;
        bool is_public;
    } cases[] = {
        {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
        {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
        {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
        {"100.127.255.255", false}, {"100.128.0.0", true},      {"127.0.0.1", false},
        {"127.255.255.255", false}, {"128.0.0.0", true},        {"169.253.255.255", true},
        {"169.254.0.1", false},     {"169.255.0.0", true},      {"172.15.255.255", true},
        {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
        {"192.0.0.1", false},       {"192.0.1.1", true},        {"192.0.2.1", false},
        {"192.0.3.0", true},        {"192.88.99.1", false},     {"192.88.100.0", true},
        {"192.167.255.255", true},  {"192.168.1.1", false},     {"192.169.0.0", true},
        {"198.17.255.255", true},   {"198.18.0.0", false},      {"198.19.255.255", false},
        {"198.20.0.0", true},       {"198.51.100.7", false},    {"203.0.113.9", false},
        {"203.0.114.0", true},      {"8.8.8.8", true},          {"223.255.255.255", true},
        {"224.0.0.0", false},       {"239.255.255.250", false}, {"255.255.255.255", false},
    };
    for (const auto& c : cases) {
        // ip() dereferences the parse result unchecked, so a row must hold a well-formed address.
        EXPECT_EQ(is_public_ip(ip(c.address)), c.is_public) << c.address;
        EXPECT_EQ(is_public_ipv4(ip(c.address).v4()), c.is_public) << c.address;
    }
}

TEST(PublicAddressTable, Ipv6Forms) {
    struct Case {
        const char* address;
        bool is_public;
    } cases[] = {
        {"::", false},                 {"::1", false},             {"::10.0.0.1", false},  // IPv4-compatible
        {"::8.8.8.8", false},          {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
        {"::ffff:8.8.8.8", true},      {"::1:0:1", true},          {"64:ff9b::a00:1", false},
        {"64:ff9b::808:808", true},    {"2002:c0a8:101::", false}, {"2002:808:808::1", true},
        {"fc00::1", false},            {"fd00::1", false},         {"fe80::1", false},
        {"febf::1", false},            {"fec0::1", false},         {"ff02::1", false},
        {"ff00::", false},             {"2001:db8::1", false},     {"2001::1", false},
        {"2001:1::1", true},           {"100::1", false},          {"100:0:0:1::1", true},
        {"2606:4700:4700::1111", true}, {"2a00:1450::1", true},    {"fbff::1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_ip(ip(c.address)), c.is_public) << c.address;
}

TEST(PublicUrlRule, CheckPublicUrlRefusesWhatIsNotAPublicHttpTarget) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1/", false},
        {"http://[::1]/", false},
        {"http://10.1.2.3/", false},
        {"http://2130706433/", false},           // 127.0.0.1 as one decimal number
        {"http://0x7f000001/", false},           // ... as one hexadecimal number
        {"http://0x7f.1/", false},               // ... in two parts
        {"http://0177.0.0.1/", false},           // ... with an octal part
        {"http://127.1/", false},
        {"http://[::ffff:192.168.0.1]/x", false},
        {"http://192.168.1.10:8080/a?b=c", false},
        {"ftp://example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"example.com/no-scheme", false},         // no scheme: refused, never guessed
        {"", false},
        {"not a url", false},
        {"http://256.1.1.1/", false},             // numeric host that is no IPv4 address
        {"http://8.8.8.8/", true},
        {"https://[2606:4700::1111]/dns", true},
        {"HTTP://Example.COM/path", true},        // a name: judged when it is looked up
        {"https://localhost/", true},             // ... idem: refused at lookup
        {"http://134744072/", true},              // 8.8.8.8 as one number
    };
    for (const auto& c : cases) {
        Status s = check_public_url(c.url);
        EXPECT_EQ(s.ok(), c.allowed) << c.url;
        if (!s.ok()) {
            // One text for each refusal here, be it scheme, syntax or address, so the message does
            // not tell which rule applied.
            EXPECT_EQ(s.error(), "provider_unreachable: address not allowed");
        }
    }
}

TEST(PublicRedirectPolicy, FourRedirectsThenRefusalAndPrivateTargetsAlways) {
    std::vector<std::string> visited = {"http://a.example/"};
    for (int i = 1; i <= 4; ++i) {
        // A false result means the redirect may be followed. The visited list starts with the
        // first URL, so it holds one to four entries here and five at the check after the loop,
        // which stands for the fifth redirect.
        EXPECT_FALSE(public_redirect_policy(visited, "http://b.example/" + std::to_string(i))) << i;
        visited.push_back("http://b.example/" + std::to_string(i));
    }
    EXPECT_EQ(public_redirect_policy(visited, "http://c.example/"), std::string("too many redirects"));

    // Only one URL has been visited in these calls, so the count cannot be the cause of the
    // refusal.
    const char* refused[] = {"http://192.168.1.1/", "http://[fe80::1]/", "ftp://c.example/", "http://2130706433/"};
    for (const char* target : refused)
        EXPECT_EQ(public_redirect_policy({"http://a.example/"}, target), std::string("redirect to a non-public address"))
            << target;
    // A name is allowed here; its addresses are filtered when it is looked up.
    EXPECT_FALSE(public_redirect_policy({"http://a.example/"}, "https://cdn.example/x"));
}

TEST(PublicGuardSeam, AffectsOnlyTheGuardNotTheTables) {
    zoq::test::SeamReset reset;
    testing::set_guard_extra_public({ip("127.0.0.1")}, /*also_at_connect=*/false);
    EXPECT_FALSE(is_public_ip(ip("127.0.0.1")));
    // The second argument picks the stage: false asks for the lookup, true for the connect, which
    // the seam was told to leave alone.
    EXPECT_TRUE(guard_allows(ip("127.0.0.1"), false));
    EXPECT_FALSE(guard_allows(ip("127.0.0.1"), true));
    // The seam admits exact addresses, not the loopback range around them.
    EXPECT_FALSE(guard_allows(ip("127.0.0.2"), false));
    // An empty list replaces the earlier one, so the exception is gone.
    testing::set_guard_extra_public({});
    EXPECT_FALSE(guard_allows(ip("127.0.0.1"), false));
}

}  // namespace
}  // namespace zoq::net
