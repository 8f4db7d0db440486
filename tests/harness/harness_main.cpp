// zoq-harness: drives the back end's dispatcher and capability check over
// JSON lines, without the window. Input lines: {"id":N,"cmd":NAME,"args":{...}}
// (optional "window": label of the calling window, default "main"; optional
// "foreign": true for a call from outside the app's origin). Output lines:
// {"id":N,"ok":VALUE} or {"id":N,"err":TEXT}, and {"event":NAME,"payload":VALUE}
// for every event. At the end of input it waits for every pending reply, runs
// the exit hook's work, stops the task pools and exits. Data folders come from
// the XDG variables; ZOQ_TEST_CA_FILE names the only CA that HTTPS clients then
// trust. A line nested deeper than the dispatcher accepts is answered with the
// dispatcher's argument error without being passed on.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "backend/capability.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "backend/startup.hpp"
#include "net/http_client.hpp"
#include "settings/update_check.hpp"
#include "net/public_address.hpp"

namespace {

std::mutex g_out_mutex;
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
int g_pending = 0;

// One line, written from its pieces (a pre-encoded reply from its own bytes,
// so that a large reply is not copied to be written).
void write_raw(std::initializer_list<std::string_view> pieces) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    for (std::string_view p : pieces) std::fwrite(p.data(), 1, p.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void write_line(const zoq::Json& j) {
    write_raw({j.dump(-1, ' ', false, zoq::Json::error_handler_t::replace)});
}

}  // namespace

int main() {
    zoq::core::log::init_logging();
    // Tests that reach HTTPS fixtures name their test CA here.
    if (const char* ca = std::getenv("ZOQ_TEST_CA_FILE"); ca && *ca) zoq::net::testing::set_ca_file_override(ca);
    // Tests that serve fixtures on loopback to code behind the public-address
    // guard (poster downloads) let 127.0.0.1 through; only this test tool
    // reads the switch.
    if (const char* v = std::getenv("ZOQ_HARNESS_ALLOW_LOOPBACK"); v && std::string_view(v) == "1")
        zoq::net::testing::set_guard_extra_public({*zoq::net::IpAddr::parse("127.0.0.1")});
    zoq::core::App app([](std::string_view event, const zoq::Json& payload) {
        write_line({{"event", std::string(event)}, {"payload", payload}});
    });
    zoq::backend::install_managed_state(app);
    // The entry point installs the updater's comparator when it builds the
    // shell; the harness stands in for it. Tests point the updater at their
    // own HTTPS fixture and test key.
    zoq::settings::install_update_comparator(zoq::settings::update_version_comparator);
    if (const char* endpoint = std::getenv("ZOQ_TEST_UPDATER_ENDPOINT")) {
        const char* pubkey = std::getenv("ZOQ_TEST_UPDATER_PUBKEY");
        const char* ca = std::getenv("ZOQ_TEST_CA_FILE");
        zoq::settings::testing::set_updater_config(
            {{std::string(endpoint)}, pubkey ? std::string(pubkey) : std::string(), ca ? std::string(ca) : std::string()});
    }
    // The updater's install command, which the shell's updater plug-in
    // answers in the window: the same body, so that a page driven through the
    // harness hears what the window's page hears.
    static const zoq::core::Command install_row{"download_and_install",
                                                {{"rid", zoq::ArgType::U32}},
                                                zoq::Runs::MainThread,
                                                zoq::settings::install_offered_update};
    zoq::core::register_plugin_command("plugin:updater|download_and_install", [](zoq::core::Invocation& inv) {
        zoq::core::run_command(install_row, std::move(inv));
    });
    if (auto st = zoq::backend::run_startup_work(app); !st) {
        std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
        return 1;
    }
    // The start-up work (the data folder's sweep among it) is done: a test may
    // now plant files in the folders without the sweep racing it.
    write_raw({"{\"ready\":true}"});

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // The request line is the arguments' map one level down: containers
        // nested deeper than the dispatcher accepts are dropped while parsing,
        // so that no copy or dump of this line recurses without bound, and
        // the call is answered with the dispatcher's own text.
        bool too_deep = false;
        auto bound_depth = [&too_deep](int depth, zoq::Json::parse_event_t event, zoq::Json&) {
            bool opens = event == zoq::Json::parse_event_t::object_start ||
                         event == zoq::Json::parse_event_t::array_start;
            if (opens && static_cast<std::size_t>(depth) > zoq::core::kMaxArgDepth) {
                too_deep = true;
                return false;
            }
            return true;
        };
        // Parsed in the dispatcher's own JSON type: a conversion would copy.
        zoq::Json req = zoq::Json::parse(line, bound_depth, false);
        if (req.is_discarded() || !req.is_object() || !req.contains("cmd")) {
            write_line({{"id", nullptr}, {"err", "harness: malformed request line"}});
            continue;
        }
        zoq::Json id = req.value("id", zoq::Json());
        zoq::core::Invocation inv;
        inv.name = req["cmd"].is_string() ? req["cmd"].get<std::string>() : "";
        if (too_deep) {
            write_line({{"id", id}, {"err", zoq::core::too_deep_text(inv.name)}});
            continue;
        }
        if (req.contains("args")) inv.args = std::move(req["args"]);
        inv.app = &app;
        {
            std::lock_guard<std::mutex> lock(g_pending_mutex);
            ++g_pending;
        }
        inv.respond = [id](zoq::Reply reply) {
            if (reply) {
                // The reply's text is spliced in as it is: it may be pre-encoded.
                const std::string head = "{\"id\":" + id.dump() + ",\"ok\":";
                const zoq::Json& value = reply.value();
                if (value.is_binary()) {
                    const auto& bytes = value.get_binary();
                    write_raw({head, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "}"});
                } else {
                    write_raw({head, zoq::core::reply_text(value), "}"});
                }
            } else {
                write_line({{"id", id}, {"err", reply.error()}});
            }
            std::lock_guard<std::mutex> lock(g_pending_mutex);
            if (--g_pending == 0) g_pending_cv.notify_all();
        };
        zoq::backend::CallSite site{req.value("window", std::string("main")), !req.value("foreign", false)};
        zoq::backend::invoke_from_page(std::move(inv), site);
    }

    {
        std::unique_lock<std::mutex> lock(g_pending_mutex);
        g_pending_cv.wait(lock, [] { return g_pending == 0; });
    }
    zoq::backend::close_databases_at_exit(app);
    zoq::core::rt::stop();  // every worker joined before the statics go
    return 0;
}
