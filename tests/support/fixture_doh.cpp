// Loopback DNS-over-HTTPS responder: decodes the query of ?dns= (GET) or the
// body (POST), answers from its records or as its mode says.
#include "fixture_doh.hpp"

namespace zoq::test {

// Answers DNS queries over HTTPS on loopback and points the client's two resolver presets at such
// responders. The constructor starts a TLS fixture server whose handler decodes the query, notes
// its name and replies as the mode and the records stand at that moment. Tests change both from
// their own thread through set_mode() and set_record(), so Data is read and written under its
// mutex. group() describes the running responder to a client, and DohPresetsScope installs two of
// them.
DohResponder::DohResponder() : data_(std::make_shared<Data>()) {
    // The handler owns a share of Data and does not touch this, so the state lives as long as the
    // server may call it.
    auto data = data_;
    server_ = std::make_unique<FixtureHttpServer>(
        [data](const FixtureRequest& req) -> Reply {
            std::string message;
            if (req.method == "POST") {
                message = req.body;
            } else if (auto q = req.query_param("dns")) {
                auto decoded = net::dns_wire::base64url_decode(*q);
                if (!decoded) return Reply::text(400, "bad dns parameter");
                message = *decoded;
            }
            auto question = net::dns_wire::decode_query(message);
            if (!question) return Reply::text(400, "bad query");
            Mode mode;
            net::Addresses addrs;
            bool known = false;
            {
                // The name is noted before the mode is looked at, so failed and stalled queries
                // count too. The reply is built from copies after the lock ends.
                std::lock_guard lock(data->mutex);
                data->queried.push_back(question->name);
                mode = data->mode;
                if (auto it = data->records.find(question->name); it != data->records.end()) {
                    addrs = it->second;
                    known = true;
                }
            }
            // Rcode 0 is NOERROR, 2 SERVFAIL and 3 NXDOMAIN; Empty keeps 0 and drops the
            // addresses.
            int rcode = 0;
            switch (mode) {
                case Mode::Stall: return Reply::stall();
                case Mode::HttpError: return Reply::text(500, "broken");
                case Mode::ServFail: rcode = 2; break;
                case Mode::Empty: addrs.clear(); break;
                case Mode::Answer: rcode = known ? 0 : 3; break;
            }
            return Reply::text(200, net::dns_wire::encode_response(*question, rcode, addrs, 300),
                               "application/dns-message");
        },
        FixtureHttpServer::Options{.tls = true});
}

void DohResponder::set_mode(Mode mode) {
    std::lock_guard lock(data_->mutex);
    data_->mode = mode;
}

void DohResponder::set_record(const std::string& name, std::vector<std::string> addresses) {
    net::Addresses addrs;
    for (const auto& a : addresses) addrs.push_back(*net::IpAddr::parse(a));
    std::lock_guard lock(data_->mutex);
    data_->records[name] = std::move(addrs);
}

net::DohServerGroup DohResponder::group(std::string label) const {
    net::DohServerGroup g;
    g.label = std::move(label);
    g.tls_name = "doh.test";
    g.addresses = {"127.0.0.1"};
    g.port = server_->port();
    g.ca_file = TestCa::shared().ca_file().string();
    return g;
}

std::vector<std::string> DohResponder::queried() const {
    std::lock_guard lock(data_->mutex);
    return data_->queried;
}

DohPresetsScope::DohPresetsScope(const DohResponder& cloudflare, const DohResponder& quad9) {
    net::testing::set_doh_presets_override(cloudflare.group("cloudflare"), quad9.group("quad9"));
}

void block_real_doh_presets() {
    // Port 9 (discard) has no listener on loopback: every query is refused at once.
    net::DohServerGroup blocked{"blocked", "doh.test", {"127.0.0.1"}, 9, "/dns-query", TestCa::shared().ca_file().string()};
    net::testing::set_doh_presets_override(blocked, blocked);
}

DohPresetsScope::~DohPresetsScope() { block_real_doh_presets(); }

}  // namespace zoq::test
