// Pre-encoded replies: the JSON string writer must agree with the JSON
// library on every kind of byte, wherever it falls in the text.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatcher.hpp"

namespace {

// Both writers (raw UTF-8 and ASCII-only) against the library's output.
TEST(JsonText, StringWritersMatchTheLibrary) {
    const std::string specials[] = {"\"", "\\", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'),
                                    "\x01", "\x1f", " ", "~", "\x7f", "é", "€", "𝄞", "é€𝄞\"x"};
    // Each special byte at every offset of a 17-byte run, so that it lands in
    // and between the eight-byte blocks the writer skips.
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
            std::string out, ascii;
            zoq::core::append_json_string(out, text);
            zoq::core::append_ascii_json_string(ascii, text);
            EXPECT_EQ(out, zoq::Json(text).dump()) << "offset " << at;
            EXPECT_EQ(ascii, zoq::Json(text).dump(-1, ' ', true)) << "offset " << at;
        }
    }
    std::string out, ascii;
    zoq::core::append_json_string(out, "");
    zoq::core::append_ascii_json_string(ascii, "");
    EXPECT_EQ(out, "\"\"");
    EXPECT_EQ(ascii, "\"\"");
}

TEST(JsonText, EncodedReplyTravelsAsIs) {
    const std::string text = R"([{"a":1,"b":"x"}])";
    EXPECT_EQ(zoq::core::reply_text(zoq::core::encoded_reply(text)), text);
    EXPECT_EQ(zoq::core::reply_text(zoq::Json{{"z", 1}, {"a", 2}}), R"({"z":1,"a":2})");
}

}  // namespace
