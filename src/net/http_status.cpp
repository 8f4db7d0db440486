// The status text of error texts and notes, from the canonical reasons of the
// HTTP client.
#include "net/http_status.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace zoq::net {

std::string status_text(int status) {
    auto reason = canonical_reason(status);
    return reason ? fmt::format("{} {}", status, *reason) : fmt::format("{} <unknown status code>", status);
}

}  // namespace zoq::net
