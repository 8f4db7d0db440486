// The status text of error texts and fetch notes: the code and its canonical
// reason, or the unknown-code words.
#include <gtest/gtest.h>

#include "net/http_status.hpp"

namespace zoq::net {
namespace {

TEST(HttpStatusText, CodeAndCanonicalReason) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace zoq::net
