// One streamed HTTP request as a cancellable step of an ingestion (the
// playlist download's send and body reads), raced by run_cancellable against
// the run's deadline and cancel counter.
#pragma once

#include <optional>

#include "core/cancellable.hpp"
#include "net/http_client.hpp"

namespace zoq::net {

// A stop cancels the request at once, and the call returns only once the
// client has let go of the handler, so the handler may refer to the caller's
// locals.
core::StepOutcome<net::HttpResult<net::StreamOutcome>> race_stream_request(
    const net::HttpClient& client, net::Request request, const net::ResponseHandler& handler,
    const core::CancelWatch& watch, std::optional<core::SteadyClock::time_point> deadline);

}  // namespace zoq::net
