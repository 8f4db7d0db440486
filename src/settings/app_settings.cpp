// Reading and writing "settings.json", and the page's two setting commands.
// Uses the configuration folder of core/app and the message sanitiser.
#include "settings/app_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "storage/file_ops.hpp"

namespace zoq::settings {
namespace {

// Keeps one boolean setting in a small JSON file and answers the page's commands that read or
// change it. Both commands go through load_app_settings, which turns each failure into the
// defaults, so the errors the page sees come from the folder lookup, the arguments or the save. A
// change loads the file, alters the struct in memory and writes the whole file anew from it.
// SETTINGS_LOCK covers that sequence in set_app_setting; get_app_setting reads without it, since
// the rename shows it a complete file either way.
constexpr std::string_view kLogTarget = "zoqplayer_lib::app_settings";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSettingsTmpFile = "settings.json.tmp";
constexpr std::string_view kKey = "hardware_acceleration";

// Held by set_app_setting for its whole load-change-save sequence. A plain
// mutex: a body that fails while holding it releases it on unwinding, so a
// past failure never poisons later calls.
std::mutex SETTINGS_LOCK;

// Words a JSON value for an error text, with its content for booleans, strings and numbers: 3
// gives "integer `3`", while [1] gives just "sequence". Signed and unsigned integers both land in
// the default case.
std::string kind_of(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::string: return "string " + v.dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
        default: return "integer `" + v.dump() + "`";
    }
}

// Parses the settings text: one object, hardware_acceleration a boolean (at
// most once), every other key ignored, white space only after the object.
Result<AppSettings> parse_settings(const std::string& text) {
    // The parser keeps one value for a repeated key, so a duplicate can no longer be seen in doc
    // and has to be counted while the keys go by.
    int key_count = 0;
    nlohmann::json doc;
    try {
        // The callback counts our key at the top level; it keeps every value.
        doc = nlohmann::json::parse(
            text,
            [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                // Keys of the outermost object arrive at depth 1, so a key of the same name inside
                // a nested value is not counted.
                if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == kKey) ++key_count;
                return true;
            },
            true);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    // Texts such as [] or 3 are well-formed JSON and get past the parser, so the object test is
    // separate.
    if (!doc.is_object()) return fail("invalid type: " + kind_of(doc) + ", expected struct AppSettings");
    if (key_count > 1) return fail("duplicate field `hardware_acceleration`");
    AppSettings out;
    auto it = doc.find(kKey);
    // A missing key is no error: {} leaves the struct's default, true. The string "true" in place
    // of the boolean is one, and the caller then falls back to the defaults.
    if (it != doc.end()) {
        if (!it->is_boolean()) return fail("invalid type: " + kind_of(*it) + ", expected a boolean");
        out.hardware_acceleration = it->get<bool>();
    }
    return out;
}

// Takes the error number as a value because a later close or unlink may overwrite errno; callers
// that clean up first save it beforehand.
std::string system_text(int err) {
    return core::sanitize_error_message(storage::os_error_text(std::error_code(err, std::generic_category())));
}

Result<std::filesystem::path> config_folder() {
    auto dir = core::app_config_dir();
    if (!dir) return fail("Path error: " + dir.error());
    return *dir;
}

}  // namespace

Reply get_app_setting(Call& call) {
    auto dir = config_folder();
    if (!dir) return dir.err();
    AppSettings settings = load_app_settings(*dir);
    std::string key = call.text("key");
    if (key != kKey) return fail("Unknown app setting: " + key);
    // The reply is a JSON string, not a JSON boolean, in the same two spellings that
    // set_app_setting accepts.
    return Json(settings.hardware_acceleration ? "true" : "false");
}

Reply set_app_setting(Call& call) {
    auto dir = config_folder();
    if (!dir) return dir.err();
    std::lock_guard<std::mutex> lock(SETTINGS_LOCK);
    AppSettings settings = load_app_settings(*dir);
    std::string key = call.text("key");
    if (key != kKey) return fail("Unknown app setting: " + key);
    std::string value = call.text("value");
    // The match is exact: "True" or "1" is refused, and nothing has been written by then.
    if (value != "true" && value != "false") return fail("Invalid boolean value: " + value);
    settings.hardware_acceleration = value == "true";
    // Logged before the save, so the line also appears when the save then fails.
    LOG_INFO("[AppSettings] hardware_acceleration set to {}", value);
    if (Status saved = save_app_settings(settings, *dir); !saved) return saved.err();
    return Json(nullptr);
}

std::string settings_file_text(const AppSettings& settings) {
    return std::string("{\n  \"hardware_acceleration\": ") + (settings.hardware_acceleration ? "true" : "false") + "\n}";
}

AppSettings load_app_settings(const std::filesystem::path& config_dir) {
    std::ifstream in(config_dir / kSettingsFile, std::ios::binary);
    if (!in) return {};
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return {};
    std::string text = buf.str();
    // Tested before parsing because the parser would also reject such bytes, but as a malformed
    // file, with a warning line.
    if (!core::is_valid_utf8(text)) return {};
    auto parsed = parse_settings(text);
    if (!parsed) {
        LOG_WARN("[AppSettings] Malformed settings.json, using defaults: {}", parsed.error());
        return {};
    }
    return *parsed;
}

Status save_app_settings(const AppSettings& settings, const std::filesystem::path& config_dir) {
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    if (ec) return fail("Failed to create config dir: " + core::sanitize_error_message(storage::os_error_text(ec)));
    const std::string text = settings_file_text(settings);
    const std::filesystem::path tmp = config_dir / kSettingsTmpFile;
    // O_TRUNC clears what an interrupted save may have left, and O_NOFOLLOW makes the open fail
    // when the temporary name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("Write error: " + system_text(errno));
    std::size_t done = 0;
    // write may take only part of the text; done marks where the next call goes on, and an
    // interrupted call is simply repeated.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail("Write error: " + system_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an empty or partial file.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail("Write error: " + system_text(err));
    }
    ::close(fd);
    // Both names are in the same folder, so the rename replaces the old file in one step. When it
    // fails, the old settings stay and the temporary file is removed.
    if (::rename(tmp.c_str(), (config_dir / kSettingsFile).c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("Rename error: " + system_text(err));
    }
    return {};
}

}  // namespace zoq::settings
