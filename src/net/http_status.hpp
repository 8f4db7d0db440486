// The text of an HTTP status as the error texts and fetch notes show it.
#pragma once

#include <string>

namespace zoq::net {

// "404 Not Found"; "599 <unknown status code>" for a code without a
// canonical reason (canonical_reason).
std::string status_text(int status);

}  // namespace zoq::net
