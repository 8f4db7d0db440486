// The stream status probe on the network layer's stream-probe client (system
// resolver and proxy, 8 s to connect, 10 s in all, at most 10 redirects).
// Its failure texts go through the URL redactor: provider stream addresses
// carry the account's credentials.
#include "player/stream_probe.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "net/named_clients.hpp"

namespace zoq::player {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::playback";
}

Result<int> probe_stream_status(std::string_view url) {
    auto client = net::build_stream_probe_client();
    if (!client) return client.err();
    net::Request request{std::string(url), {{"Range", "bytes=0-0"}}};
    auto head = client->head_only(request);
    if (!head) {
        std::string why = core::redact_url_credentials(head.error().text());
        LOG_WARN("[Playback] Stream probe failed: {}", why);
        return fail("unreachable: " + why);
    }
    LOG_INFO("[Playback] Stream probe status: {}", head->status);
    return head->status;
}

}  // namespace zoq::player
