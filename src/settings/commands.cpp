// One table for the folder; each body stays in the file that owns its
// concern, so the rows are listed here and nowhere copied.
#include "settings/commands.hpp"

#include "settings/app_settings.hpp"
#include "settings/secret_vault.hpp"
#include "settings/update_check.hpp"
#include "settings/webview_tuning.hpp"

namespace zoq::settings {

const CommandTable& settings_commands() {
    static const CommandTable table = {
        // the application's settings file
        {"get_app_setting", {{"key", ArgType::Text}}, Runs::Task, get_app_setting},
        {"set_app_setting", {{"key", ArgType::Text}, {"value", ArgType::Text}}, Runs::Task, set_app_setting},
        // the credential vault
        {"zoq_secret_get", {{"user", ArgType::Text}}, Runs::Task, secret_get},
        {"zoq_secret_set", {{"user", ArgType::Text}, {"value", ArgType::Text}}, Runs::Task, secret_set},
        {"zoq_secret_delete", {{"user", ArgType::Text}}, Runs::Task, secret_delete},
        // the update check
        {"zoq_update_check", {}, Runs::Task, update_check},
        // the web view's memory level and background
        {"set_memory_low", {}, Runs::Task, set_memory_low},
        {"set_memory_normal", {}, Runs::Task, set_memory_normal},
        {"trim_memory", {}, Runs::Task, trim_memory},
        {"trim_memory_in_player", {}, Runs::Task, trim_memory_in_player},
        {"set_webview_transparent", {}, Runs::Task, set_webview_transparent},
        {"set_webview_opaque", {}, Runs::Task, set_webview_opaque},
    };
    return table;
}

}  // namespace zoq::settings
