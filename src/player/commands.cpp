// Bodies of the player commands. Each checks its request against the
// allow-lists on the runtime's worker, then does its blocking part (bundle,
// player start, the exchange with the player) on the blocking pool through
// the installed player controller.
#include "player/commands.hpp"

#include <exception>
#include <future>

#include "core/task_pool.hpp"
#include "player/allow_lists.hpp"
#include "player/ca_bundle.hpp"
#include "player/controller.hpp"
#include "player/stream_probe.hpp"

namespace zoq::player {
namespace {

// Begins with kProcessFailed because the page restarts the player on failures that start with that
// text.
const std::string kNotStarted = std::string(kProcessFailed) + "not started";

std::string window_label(const Call& call) { return call.webview ? call.webview->window_label() : "main"; }

// Runs work on the blocking pool and waits; a task that ends without a
// result gives `interrupted`.
template <class T, class F>
Result<T> on_blocking_pool(F work, std::string_view interrupted) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    core::rt::spawn_blocking([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            // An exception thrown by work is stored here and rethrown by get() below. A failure
            // that work returns as a Result goes through set_value instead and keeps its own text.
            promise->set_exception(std::current_exception());
        }
    });
    try {
        return future.get();
    } catch (...) {
        // The exception's own text is dropped; the caller's fixed text stands in for it.
        return fail(std::string(interrupted));
    }
}

// The window's controller when it lists a player for the label.
Result<std::shared_ptr<PlayerController>> started_player(const std::string& label) {
    // The shared pointer keeps this controller alive for the caller even if another one is
    // installed meanwhile. has_instance may wait for the table's lock, so this is called inside
    // the pool tasks, not before them.
    auto controller = player_controller();
    if (!controller || !controller->has_instance(label)) return fail(kNotStarted);
    return controller;
}

Result<std::string> mpv_init_blocking(std::shared_ptr<PlayerController> controller, std::vector<std::string> args,
                                      std::vector<std::string> observed, std::uint64_t timeout_ms,
                                      const std::string& label) {
    // The bundle comes first because the enforced arguments are built from it. An empty result
    // does not stop the start; it is passed on as it is.
    std::optional<std::filesystem::path> bundle = ensure_mpv_ca_bundle();
    PlayerStartConfig config;
    config.executable_path = "libmpv";
    config.args = append_enforced_mpv_args(std::move(args), bundle);
    config.observed_properties = std::move(observed);
    config.ipc_timeout_ms = clamp_ipc_timeout(timeout_ms);
    config.echo_output = false;
    return controller->start(config, label);
}

Reply zoq_mpv_init(Call& call) {
    std::vector<std::string> args = call.text_array("args");
    std::vector<std::string> observed = call.text_array("observedProperties");
    // Both lists are checked before a pool task is queued, so a refused request leaves a running
    // player as it was.
    ZOQ_TRY(validate_mpv_args(args));
    ZOQ_TRY(validate_observed_properties(observed));
    // The player runs inside this process; a program without windows has none.
    auto controller = player_controller();
    if (!controller) return fail(std::string(kProcessFailed) + "no video layer in this program");
    std::string label = window_label(call);
    std::uint64_t timeout = call.u64("ipcTimeoutMs");
    // The lambda holds its own copies; mutable lets it move its two lists onward instead of
    // copying them again.
    auto started = on_blocking_pool<std::string>(
        [=]() mutable { return mpv_init_blocking(controller, std::move(args), std::move(observed), timeout, label); },
        std::string(kProcessFailed) + "init interrupted");
    if (!started) return started.err();
    return Json(*started);
}

Reply zoq_mpv_command(Call& call) {
    // From here on only the validated command is used; the page's own name and arguments are not
    // read again.
    auto command = validate_mpv_command(call.text("name"), call.json_array("args"));
    if (!command) return command.err();
    std::string label = window_label(call);
    auto reply = on_blocking_pool<PlayerCommandReply>(
        [label, command = std::move(*command)]() -> Result<PlayerCommandReply> {
            auto controller = started_player(label);
            if (!controller) return controller.err();
            return (*controller)->command(PlayerCommand{command, std::nullopt}, label);
        },
        std::string(kProcessFailed) + "command interrupted");
    if (!reply) return reply.err();
    // A command that got no reply has already returned above with the controller's error. Here the
    // player did answer, but refused. This text starts with neither kProcessFailed nor kIpcError,
    // the two beginnings on which the page restarts the player.
    if (reply->error != "success") return fail("mpv command failed: " + reply->error);
    return reply->data ? *reply->data : Json(nullptr);
}

Reply zoq_mpv_set_margins(Call& call) {
    VideoMargins margins = bound_margins(call.opt_number("left"), call.opt_number("right"), call.opt_number("top"),
                                         call.opt_number("bottom"));
    std::string label = window_label(call);
    auto done = on_blocking_pool<bool>(
        [label, margins]() -> Result<bool> {
            auto controller = started_player(label);
            if (!controller) return controller.err();
            ZOQ_TRY((*controller)->set_margins(margins, label));
            // set_margins yields no value, so true merely fills the Result that on_blocking_pool
            // needs; the page gets null.
            return true;
        },
        std::string(kProcessFailed) + "margins interrupted");
    if (!done) return done.err();
    return Json(nullptr);
}

// Never waits: a busy instance table counts as alive.
Reply zoq_mpv_alive(Call& call) {
    auto controller = player_controller();
    if (!controller) return Json(false);
    std::optional<bool> alive = controller->alive_now(window_label(call));
    return Json(alive.value_or(true));
}

// A relaxed load is enough because the flag stands alone: no other data is read on the strength of
// it.
Reply zoq_mpv_tls_ready(Call&) { return Json(MPV_TLS_READY.load(std::memory_order_relaxed)); }

Reply probe_stream_status_command(Call& call) {
    // An HTTP error status such as 404 is a normal reply here, not a failure.
    auto status = probe_stream_status(call.text("url"));
    if (!status) return status.err();
    return Json(*status);
}

}  // namespace

const CommandTable& player_commands() {
    // Built once, on the first call. The argument names and types must agree with what the
    // handlers read from their Call: zoq_mpv_init reads "ipcTimeoutMs" with u64, so it is listed
    // as ArgType::U64. The TLS flag can be answered on the main thread because its handler is a
    // single atomic load.
    static const CommandTable table = {
        {"zoq_mpv_init",
         {{"args", ArgType::TextArray}, {"observedProperties", ArgType::TextArray}, {"ipcTimeoutMs", ArgType::U64}},
         Runs::Task, zoq_mpv_init},
        {"zoq_mpv_command", {{"name", ArgType::Text}, {"args", ArgType::JsonArray}}, Runs::Task, zoq_mpv_command},
        {"zoq_mpv_set_margins",
         {{"left", ArgType::OptNumber}, {"right", ArgType::OptNumber}, {"top", ArgType::OptNumber},
          {"bottom", ArgType::OptNumber}},
         Runs::Task, zoq_mpv_set_margins},
        {"zoq_mpv_alive", {}, Runs::Task, zoq_mpv_alive},
        {"zoq_mpv_tls_ready", {}, Runs::MainThread, zoq_mpv_tls_ready},
        {"probe_stream_status", {{"url", ArgType::Text}}, Runs::Task, probe_stream_status_command},
    };
    return table;
}

}  // namespace zoq::player
