// DNS wire format of the DoH resolvers: queries, answers with compressed
// names, and the refusal of damaged or hostile messages.
#include <gtest/gtest.h>

#include "net_support.hpp"

namespace zoq::net::dns_wire {
namespace {

using zoq::test::ip;

// Encodes and decodes with the same module, following one question from query to answer. The id is
// 0 throughout, and decode_response takes the expected id as its second argument.
TEST(DnsWire, QueryAndAnswerRoundTrip) {
    auto q = encode_query("panel.example.com", kTypeA, 0);
    ASSERT_TRUE(q.ok());
    auto question = decode_query(*q);
    ASSERT_TRUE(question.ok()) << question.error();
    EXPECT_EQ(question->name, "panel.example.com");
    EXPECT_EQ(question->qtype, kTypeA);

    std::string reply = encode_response(*question, 0, {ip("203.0.113.5"), ip("2001:db8::5"), ip("8.8.4.4")}, 120);
    auto answer = decode_response(reply, 0);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->rcode, 0);
    ASSERT_EQ(answer->addresses.size(), 2u);  // only the A records answer an A question
    EXPECT_EQ(answer->addresses[0].to_string(), "203.0.113.5");
    EXPECT_EQ(answer->addresses[1].to_string(), "8.8.4.4");
    EXPECT_EQ(answer->min_ttl, 120u);

    // The same question is turned into an AAAA one, so the IPv6 address that was skipped for the A
    // question is now the one returned.
    question->qtype = kTypeAAAA;
    answer = decode_response(encode_response(*question, 0, {ip("2001:db8::5")}, 60), 0);
    ASSERT_TRUE(answer.ok());
    ASSERT_EQ(answer->addresses.size(), 1u);
    EXPECT_EQ(answer->addresses[0].to_string(), "2001:db8::5");

    // Response code 3 means that the name does not exist. Decoding still succeeds, so a caller has
    // to look at rcode as well as ok().
    answer = decode_response(encode_response(*question, 3, {}, 60), 0);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->rcode, 3);
    EXPECT_TRUE(answer->addresses.empty());
}

TEST(DnsWire, RefusesBadNamesAndDamagedMessages) {
    EXPECT_FALSE(encode_query(std::string(64, 'a') + ".test", kTypeA).ok());  // label over 63
    // An empty label is refused inside a name, but one dot at the end is accepted, as it only
    // marks the name as complete.
    EXPECT_FALSE(encode_query("a..b", kTypeA).ok());
    EXPECT_FALSE(encode_query("", kTypeA).ok());
    EXPECT_TRUE(encode_query("trailing.dot.", kTypeA).ok());

    auto question = decode_query(*encode_query("x.test", kTypeA, 7));
    ASSERT_TRUE(question.ok());
    std::string reply = encode_response(*question, 0, {ip("1.2.3.4")}, 30);
    EXPECT_FALSE(decode_response(reply, 8).ok());  // id mismatch
    // The cuts fall inside the 12-byte header, right after it, and at 20, which is the header plus
    // the 8 bytes x.test takes as labels (1+1, 1+4, and the closing 0).
    for (std::size_t cut : {0u, 5u, 12u, 20u}) EXPECT_FALSE(decode_response(reply.substr(0, cut), 7).ok()) << cut;
    EXPECT_FALSE(decode_response(reply.substr(0, reply.size() - 2), 7).ok());
    EXPECT_FALSE(decode_response(*encode_query("x.test", kTypeA, 7), 7).ok());  // a query, not a response

    // A compression pointer that points at itself must not loop.
    std::string looped = reply.substr(0, 12) + std::string("\xC0\x0C", 2) + std::string("\x00\x01\x00\x01", 4);
    // The bytes C0 0C are a pointer to offset 12, the very place where this name starts.
    EXPECT_FALSE(decode_response(looped, 7).ok());
}

// The last case needs both characters that differ from plain base64: FB FF splits into 62, 63 and
// 60, giving "-", "_" and "8". A "+" from the plain alphabet is refused.
TEST(DnsWire, Base64UrlWithoutPadding) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\xfb\xff", 2), "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64url(c.bytes), c.text);
        EXPECT_EQ(*base64url_decode(c.text), c.bytes);
    }
    EXPECT_FALSE(base64url_decode("a+b").ok());
}

}  // namespace
}  // namespace zoq::net::dns_wire
