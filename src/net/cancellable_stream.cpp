// The raced streamed request (see cancellable_stream.hpp).
#include "net/cancellable_stream.hpp"

#include <future>
#include <memory>

namespace zoq::net {

core::StepOutcome<net::HttpResult<net::StreamOutcome>> race_stream_request(
    const net::HttpClient& client, net::Request request, const net::ResponseHandler& handler,
    const core::CancelWatch& watch, std::optional<core::SteadyClock::time_point> deadline) {
    // Ready when the step has returned, or when it is dropped unstarted (the
    // promise is then broken, which makes the future ready as well).
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> released = finished->get_future();
    using Out = net::HttpResult<net::StreamOutcome>;
    std::function<Out(core::StepSignal&)> step = [&client, &handler, request = std::move(request),
                                            finished = std::move(finished)](core::StepSignal& signal) {
        net::CancelToken token = request.cancel;
        signal.on_stop([token] { token.cancel(); });
        Out out = client.stream(request, handler);
        finished->set_value();
        return out;
    };
    auto outcome = core::run_cancellable(std::move(step), watch, deadline);
    if (std::holds_alternative<core::StepStop>(outcome)) released.wait();
    return outcome;
}

}  // namespace zoq::net
