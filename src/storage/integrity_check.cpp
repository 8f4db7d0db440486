// zoq_db_check: SQLite's quick integrity check on a database file, on a
// connection of its own outside the registry, answered with one word. One
// check at a time. Calls the name check, the connection opener and the sanitiser.
#include <filesystem>

#include "storage/db_registry.hpp"
#include "storage/db_files.hpp"
#include "core/job_flags.hpp"
#include "core/redact.hpp"

namespace zoq::storage {

std::atomic<bool> DB_CHECK_RUNNING{false};

namespace {

constexpr std::string_view kOk = "ok", kCorrupt = "corrupt", kMissing = "missing", kUnreadable = "unreadable";

std::string_view answer_for(const DbError& error) { return is_corruption_error(error) ? kCorrupt : kUnreadable; }

// The file's answer; no error is possible past this point.
std::string_view check_file(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);  // follows links
    if (ec) return kMissing;

    DbOpenOptions options;  // read-write, never created, busy 5 s, foreign keys on
    auto conn = DbConnection::open(path, options);
    if (!conn) return answer_for(conn.error());

    std::vector<std::string> rows;
    std::optional<DbError> failure;
    {
        auto stmt = Statement::prepare(conn.value().handle(), "PRAGMA quick_check(1)");
        if (!stmt) {
            failure = stmt.error();
        } else {
            Step step;
            while ((step = stmt->step()) == Step::Row) rows.push_back(stmt->column_string(0));
            if (step == Step::Error) failure = stmt->error();
        }
    }  // the statement ends before its connection closes
    (void)conn.value().close();

    if (failure) return answer_for(*failure);
    return rows.size() == 1 && rows[0] == "ok" ? kOk : kCorrupt;
}

}  // namespace

Reply db_check(core::App& app, const std::string& db) {
    constexpr std::string_view prefix = "sqlite:";
    if (db.size() < prefix.size() || db.compare(0, prefix.size(), prefix) != 0)
        return fail("invalid connection url: " + db);
    const std::string name = db.substr(prefix.size());
    ZOQ_TRY(validate_db_name(name));

    if (DB_CHECK_RUNNING.exchange(true)) return Json(std::string(kUnreadable));
    core::RunningFlagRelease release(DB_CHECK_RUNNING);

    auto folder = core::app_config_dir();
    if (!folder) return fail(core::sanitize_error_message("No App config path was found: " + folder.error()));
    (void)app;
    return Json(std::string(check_file(*folder / name)));
}

}  // namespace zoq::storage
