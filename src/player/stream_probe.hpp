// The stream status probe: one ranged GET ("bytes=0-0") with a client of its
// own, replying the HTTP status of the answer without reading its body.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace zoq::player {

// The status code of the answer, "HTTP client build failed: ..." or
// "unreachable: " + the client's error with every address redacted. Only
// http and https are sent, for the request and for every redirect.
Result<int> probe_stream_status(std::string_view url);

}  // namespace zoq::player
