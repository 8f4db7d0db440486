// Memory level commands and purge task, background colour commands and the
// start-up colour. The waits run on the command's task thread; the purge
// task has a thread of its own that the process's exit wakes and joins.
#include "settings/webview_tuning.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace zoq::settings {

// Commands queue a memory level or a background colour on the calling web view, and PLAYER_ACTIVE
// decides which level the timed ones settle on. The two lasting modes store the flag and then
// queue their level. The two trims and the purge loop queue one level, wait, and read the flag
// before choosing the second, so a mode change during the wait is respected. The colour commands
// share one helper and leave the flag alone.
std::atomic<bool> PLAYER_ACTIVE{false};

namespace {

namespace memory_log { constexpr std::string_view kLogTarget = "zoqplayer_lib::memory"; }
namespace transparency_log { constexpr std::string_view kLogTarget = "zoqplayer_lib::transparency"; }

constexpr std::string_view kNotWebviewWindow = "current webview is not a WebviewWindow";

// The calling web view, or the refusal every tuning command starts with.
Result<std::shared_ptr<core::WebView>> calling_webview(const Call& call) {
    // Callers hand this text on unchanged through view.err(), before they touch the flag or queue
    // anything.
    if (!call.webview) return fail(std::string(kNotWebviewWindow));
    return call.webview;
}

// A level job whose success is logged by `log_applied`.
Status queue_level(const std::shared_ptr<core::WebView>& view, core::MemoryLevel level,
                   std::function<void()> log_applied) {
    return view->queue_memory_level(level, std::move(log_applied));
}

void info_line(std::string text) {
    using memory_log::kLogTarget;
    LOG_INFO("{}", text);
}
void debug_line(std::string text) {
    using memory_log::kLogTarget;
    LOG_DEBUG("{}", text);
}

// The two lasting memory modes: Low while the player plays, Normal otherwise.
struct MemoryMode {
    core::MemoryLevel level;
    bool player_active;        // what PLAYER_ACTIVE becomes
    std::string_view applied;  // the log line once the level is applied
    std::string_view reply;
};
constexpr MemoryMode kLowMemoryMode{core::MemoryLevel::Low, true,
                                    "[Memory] Mode LOW activé (purge agressive permanente)",
                                    "MemoryUsageTargetLevel → Low"};
constexpr MemoryMode kNormalMemoryMode{core::MemoryLevel::Normal, false,
                                       "[Memory] Mode NORMAL activé (performance max)",
                                       "MemoryUsageTargetLevel → Normal"};

Reply memory_mode_command(Call& call, const MemoryMode& mode) {
    auto view = calling_webview(call);
    if (!view) return view.err();
    // Stored before the level is queued, so a trim waking in between already sees the new mode and
    // skips its second level. If queuing then fails, the flag keeps its new value.
    PLAYER_ACTIVE.store(mode.player_active, std::memory_order_seq_cst);
    // The callback captures only a string_view; it stays valid however late the job runs, because
    // both modes point at string literals.
    if (Status st = queue_level(*view, mode.level, [line = mode.applied] { info_line(std::string(line)); }); !st)
        return fail("Failed: " + st.error());
    return Json(mode.reply);
}

}  // namespace

Reply set_memory_low(Call& call) { return memory_mode_command(call, kLowMemoryMode); }
Reply set_memory_normal(Call& call) { return memory_mode_command(call, kNormalMemoryMode); }

// Holds its task thread for the whole 3 s, so the reply comes only after the cycle. If
// set_memory_low runs 1 s into the wait, the flag is true at second 3, Normal is not queued and
// the level stays Low.
Reply trim_memory(Call& call) {
    using memory_log::kLogTarget;
    auto view = calling_webview(call);
    if (!view) return view.err();
    if (Status st =
            queue_level(*view, core::MemoryLevel::Low, [] { info_line("[Memory] MemoryUsageTargetLevel → Low"); });
        !st)
        return fail("Failed to access WebView2: " + st.error());
    LOG_DEBUG("[Memory] Waiting 3s for renderer to purge...");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (PLAYER_ACTIVE.load(std::memory_order_seq_cst)) {
        LOG_INFO("[Memory] trim_memory: player actif → on reste en Low (Normal annulé)");
        return Json("trim_memory: Normal cancelled (player active)");
    }
    if (Status st = queue_level(*view, core::MemoryLevel::Normal,
                                [] { info_line("[Memory] MemoryUsageTargetLevel → Normal"); });
        !st)
        return fail("Failed to restore Normal: " + st.error());
    LOG_INFO("[Memory] Memory trim cycle complete");
    return Json("Memory trim cycle complete (Low → 3s → Normal)");
}

// The mirror of trim_memory: a short rise to Normal, then back to Low. The flag is not read at the
// start, so a call outside player mode still queues Normal, waits 200 ms and ends there with the
// "Low cancelled" reply.
Reply trim_memory_in_player(Call& call) {
    using memory_log::kLogTarget;
    auto view = calling_webview(call);
    if (!view) return view.err();
    if (Status st = queue_level(*view, core::MemoryLevel::Normal,
                                [] { debug_line("[Memory] In-player purge: Normal (brief)"); });
        !st)
        return fail("Failed to access WebView2: " + st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!PLAYER_ACTIVE.load(std::memory_order_seq_cst)) {
        LOG_INFO("[Memory] In-player purge: lecture arrêtée entre-temps → on reste en Normal");
        return Json("In-player purge: Low cancelled (player stopped)");
    }
    if (Status st =
            queue_level(*view, core::MemoryLevel::Low, [] { debug_line("[Memory] In-player purge: Low (restored)"); });
        !st)
        return fail("Failed to restore Low: " + st.error());
    LOG_INFO("[Memory] In-player purge cycle complete (Normal → 200ms → Low)");
    return Json("In-player purge cycle complete (Normal → 200ms → Low)");
}

namespace {

// ---- background ----

struct BackgroundMode {
    core::BackgroundColour colour;
    std::string_view upper;
    std::string_view reply;
};
constexpr BackgroundMode kTransparentMode{kTransparentBackground, "TRANSPARENT", "transparent"};
constexpr BackgroundMode kOpaqueMode{kOpaqueBackground, "OPAQUE", "opaque"};

Result<std::string> set_background_mode(const std::shared_ptr<core::WebView>& view, const BackgroundMode& mode) {
    // An owned copy, since the callback captures it by value and the error text below needs a
    // std::string to concatenate.
    std::string upper(mode.upper);
    Status st = view->queue_background(mode.colour, [upper] {
        using transparency_log::kLogTarget;
        LOG_INFO("[Transparency] WebView2 → {}", upper);
    });
    if (!st) return fail("Failed to set " + upper + " bg: " + st.error());
    return std::string(mode.reply);
}

Reply background_command(Call& call, const BackgroundMode& mode) {
    auto view = calling_webview(call);
    if (!view) return view.err();
    auto reply = set_background_mode(*view, mode);
    if (!reply) return reply.err();
    return Json(*reply);
}

// ---- the purge task ----

class AutoPurge {
public:
    // The lock and the joinable() test together keep two simultaneous calls from starting two
    // threads. The closure owns a reference to the view, which therefore lives at least until the
    // loop returns.
    void start(std::shared_ptr<core::WebView> view) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable()) return;
        thread_ = std::thread([this, view = std::move(view)] { loop(view); });
    }
    ~AutoPurge() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so that a waiter between testing the predicate and going to
            // sleep cannot miss the notification.
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined after the lock is released: the loop must take mutex_ again to leave its wait, so
        // joining while holding it would deadlock.
        if (thread_.joinable()) thread_.join();
    }

private:
    // false when the process is ending.
    bool wait(std::chrono::seconds d) {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the predicate's value, so a full timeout gives true here. A stop 10 s
        // into a 60 s wait gives false at once, and a spurious wake-up just resumes waiting.
        return !wake_.wait_for(lock, d, [this] { return stopping_; });
    }
    // Waits come first and add up: Low at about 60 s, the second step at 62 s, the next Low at 122
    // s.
    void loop(const std::shared_ptr<core::WebView>& view) {
        info_line("[Memory] Auto-purge fallback started (every 60s)");
        while (wait(std::chrono::seconds(60))) {
            // Queued in player mode too, where Low is already the lasting level.
            set_memory_level(view, core::MemoryLevel::Low);
            debug_line("[Memory] Auto-purge: Low (purging...)");
            // Uses the interruptible wait as well, so process exit is not held up for the 2 s.
            if (!wait(std::chrono::seconds(2))) return;
            if (PLAYER_ACTIVE.load(std::memory_order_seq_cst)) {
                debug_line("[Memory] Auto-purge: player actif → on reste en Low");
            } else {
                set_memory_level(view, core::MemoryLevel::Normal);
                debug_line("[Memory] Auto-purge: Normal (done)");
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_; changes once, from false to true, in the destructor.
    bool stopping_ = false;
    std::thread thread_;
};

AutoPurge& auto_purge() {
    // Built on the first call and destroyed during normal process exit, which is what runs the
    // destructor's wake and join.
    static AutoPurge purge;
    return purge;
}

}  // namespace

Reply set_webview_transparent(Call& call) { return background_command(call, kTransparentMode); }
Reply set_webview_opaque(Call& call) { return background_command(call, kOpaqueMode); }

void set_memory_level(const std::shared_ptr<core::WebView>& webview, core::MemoryLevel level) {
    // No callback is passed, so the purge loop writes its own lines, right after queuing rather
    // than once the level is applied.
    if (webview) (void)webview->queue_memory_level(level, nullptr);
}

void start_memory_auto_purge(std::shared_ptr<core::WebView> webview) {
    // A null view creates neither the object nor its thread, so a later call with a real view can
    // still start the purge.
    if (webview) auto_purge().start(std::move(webview));
}

void apply_startup_background(const std::shared_ptr<core::WebView>& main) {
    using transparency_log::kLogTarget;
    // Start-up carries on without the window; the missing colour costs only this warning.
    if (!main) {
        LOG_WARN("[Transparency] Main window not found during setup");
        return;
    }
    (void)main->queue_background(kOpaqueBackground, [] {
        using transparency_log::kLogTarget;
        LOG_INFO("[Transparency] Startup: opaque background applied");
    });
}

}  // namespace zoq::settings
