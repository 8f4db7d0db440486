// The application handle that command bodies and start-up work receive: the
// event emitter towards the page, the managed database state, and the
// per-user folders. The desktop shell and the test harness each build one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/result.hpp"

namespace zoq::storage {
class ZoqDatabases;  // managed state of the database commands
}  // namespace zoq::storage

namespace zoq::core {

// Reverse-domain identifier of the application; names its per-user folders.
inline constexpr std::string_view kAppIdentifier = "app.zoqplayer.desktop";
inline constexpr std::string_view kProductName = "Zoq Player";
inline constexpr std::string_view kVersion = "0.9.0";

// The roaming application-data folder joined with the identifier
// ($XDG_DATA_HOME/<identifier>, default ~/.local/share). On this platform it
// is also the configuration folder. Not created here.
Result<std::filesystem::path> app_config_dir();
// The local application-data folder joined with the identifier
// ($XDG_CACHE_HOME/<identifier>, default ~/.cache). Not created here.
Result<std::filesystem::path> app_local_data_dir();

// The web view's memory usage target, and a background colour (8-bit A, R, G, B).
enum class MemoryLevel { Normal, Low };
struct BackgroundColour {
    unsigned char a, r, g, b;
};

// A web view as command bodies see it. The shell implements it; the harness
// has none.
class WebView {
public:
    virtual ~WebView() = default;
    virtual std::string window_label() const = 0;
    // Hand a job for this web view to the main thread (run at once when
    // called there). The error is the shell's text when the event loop is
    // gone. `applied` runs on the main thread after the web view took the
    // value, and not at all when it could not.
    virtual Status queue_memory_level(MemoryLevel level, std::function<void()> applied) = 0;
    virtual Status queue_background(BackgroundColour colour, std::function<void()> applied) = 0;
};

class App {
public:
    using Emitter = std::function<void(std::string_view event, const Json& payload)>;

    explicit App(Emitter emitter) : emitter_(std::move(emitter)) {}

    // Sends an event to the page. Any thread; events arrive in emission order.
    void emit(std::string_view event, const Json& payload) const {
        if (emitter_) emitter_(event, payload);
    }

    storage::ZoqDatabases* databases() const { return databases_; }
    void set_databases(storage::ZoqDatabases* dbs) { databases_ = dbs; }

private:
    Emitter emitter_;
    storage::ZoqDatabases* databases_ = nullptr;
};

}  // namespace zoq::core
