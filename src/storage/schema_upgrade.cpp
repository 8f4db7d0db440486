// Schema upgrades of older catalogue files: the column list and the rebuild of
// "categories" keyed by (type, id), with the orphan check that forgets
// "lastUpdate" when films or series lost their category. Calls SQLite and the
// connection opener.
#include "storage/schema_upgrade.hpp"

#include <optional>
#include <string>

#include "storage/sqlite_pool.hpp"

namespace zoq {
namespace {

Result<void> exec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error_text(db, rc));
    return {};
}

// The first column of the first row as a truth value.
Result<bool> query_bool(sqlite3* db, const std::string& sql, std::optional<std::string_view> param) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error_text(db, rc));
    if (param) sqlite3_bind_text64(stmt, 1, param->data(), param->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    rc = sqlite3_step(stmt);
    bool value = rc == SQLITE_ROW && sqlite3_column_int64(stmt, 0) != 0;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::string e = sqlite_error_text(db, rc);
        sqlite3_finalize(stmt);
        return fail(e);
    }
    sqlite3_finalize(stmt);
    return value;
}

constexpr const char* kRebuildCategories = R"(
    CREATE TABLE categories_by_type (
        id TEXT NOT NULL,
        name TEXT NOT NULL,
        type TEXT NOT NULL,
        sort_order INTEGER DEFAULT 0,
        PRIMARY KEY (type, id)
    );
    INSERT OR IGNORE INTO categories_by_type (id, name, type, sort_order)
        SELECT id, name, type, sort_order FROM categories WHERE id IS NOT NULL;
    DROP TABLE categories;
    ALTER TABLE categories_by_type RENAME TO categories;
)";

// The tables whose rows point at a category of one type.
struct CategoryUser {
    const char* table;
    const char* type;
};
constexpr CategoryUser kCategoryUsers[] = {{"movies", "movie"}, {"series", "series"}};

// Steps 4 to 8 of the upgrade, inside the transaction.
Result<bool> rebuild_in_transaction(sqlite3* db) {
    auto needed = categories_key_needs_upgrade(db);
    if (!needed) return needed.err();
    if (!*needed) {
        if (auto c = exec(db, "COMMIT;"); !c) return c.err();
        return false;
    }
    if (auto r = exec(db, kRebuildCategories); !r) return r.err();

    bool orphans = false;
    for (const auto& user : kCategoryUsers) {  // both checks run
        auto exists = table_exists(db, user.table);
        if (!exists) return exists.err();
        if (!*exists) continue;
        std::string sql = std::string("SELECT EXISTS(SELECT 1 FROM ") + user.table +
                          " t WHERE t.category_id IS NOT NULL AND t.category_id != ''\n"
                          "                   AND NOT EXISTS(SELECT 1 FROM categories c WHERE c.type = '" +
                          user.type + "' AND c.id = t.category_id))";
        auto found = query_bool(db, sql, std::nullopt);
        if (!found) return found.err();
        orphans = orphans || *found;
    }
    if (orphans) {
        auto meta = table_exists(db, "meta");
        if (!meta) return meta.err();
        if (*meta)
            if (auto d = exec(db, "DELETE FROM meta WHERE key = 'lastUpdate'"); !d) return d.err();
    }
    if (auto c = exec(db, "COMMIT;"); !c) return c.err();
    return true;
}

}  // namespace

Result<bool> table_exists(sqlite3* db, std::string_view table) {
    return query_bool(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

void apply_column_upgrade(sqlite3* db, std::string_view statement) {
    std::string sql(statement);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);  // errors are expected and dropped
}

Result<bool> categories_key_needs_upgrade(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('categories') WHERE pk > 0", -1, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error_text(db, rc));
    bool any = false, has_type = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        any = true;
        const unsigned char* name = sqlite3_column_text(stmt, 0);
        if (name && std::string_view(reinterpret_cast<const char*>(name)) == "type") has_type = true;
    }
    if (rc != SQLITE_DONE) {
        std::string e = sqlite_error_text(db, rc);
        sqlite3_finalize(stmt);
        return fail(e);
    }
    sqlite3_finalize(stmt);
    return any && !has_type;
}

Result<bool> upgrade_categories_key(sqlite3* db) {
    auto needed = categories_key_needs_upgrade(db);
    if (!needed) return needed.err();
    if (!*needed) return false;
    apply_column_upgrade(db, "ALTER TABLE categories ADD COLUMN sort_order INTEGER DEFAULT 0");
    if (auto begin = exec(db, "BEGIN IMMEDIATE;"); !begin) return begin.err();
    auto done = rebuild_in_transaction(db);
    if (!done) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);  // its own error is ignored
        return done.err();
    }
    return *done;
}

Result<bool> upgrade_categories_blocking(const std::filesystem::path& path) {
    DbOpenOptions options;
    options.create = true;
    options.foreign_keys = false;
    options.busy_timeout_ms = 5000;
    auto conn = DbConnection::open(path, options);
    if (!conn) return fail(conn.error().text());
    auto result = upgrade_categories_key(conn.value().handle());
    (void)conn.value().close();
    return result;
}

}  // namespace zoq
