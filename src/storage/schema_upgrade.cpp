// Schema upgrades of older catalogue files: the column list and the rebuild of
// "categories" keyed by (type, id), with the orphan check that forgets
// "lastUpdate" when films or series lost their category. Calls SQLite and the
// connection opener.
#include "storage/schema_upgrade.hpp"

#include <optional>
#include <string>

#include "storage/sqlite_pool.hpp"

namespace zoq::storage {
namespace {

// A text of statements; the engine's error as one text.
Result<void> run(sqlite3* db, const char* sql) {
    if (auto r = exec(db, sql); !r) return fail(r.error().text());
    return {};
}

// The first column of the first row as a truth value.
Result<bool> query_bool(sqlite3* db, const std::string& sql, std::optional<std::string_view> param) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(stmt.error().text());
    if (param) stmt->bind_text(1, *param);
    const Step step = stmt->step();
    if (step == Step::Error) return fail(stmt->error().text());
    return step == Step::Row && stmt->column_int64(0) != 0;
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
        if (auto c = run(db, "COMMIT;"); !c) return c.err();
        return false;
    }
    if (auto r = run(db, kRebuildCategories); !r) return r.err();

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
            if (auto d = run(db, "DELETE FROM meta WHERE key = 'lastUpdate'"); !d) return d.err();
    }
    if (auto c = run(db, "COMMIT;"); !c) return c.err();
    return true;
}

}  // namespace

Result<bool> table_exists(sqlite3* db, std::string_view table) {
    return query_bool(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

void apply_column_upgrade(sqlite3* db, std::string_view statement) {
    std::string sql(statement);
    (void)exec(db, sql.c_str());  // errors are expected and dropped
}

Result<bool> categories_key_needs_upgrade(sqlite3* db) {
    auto stmt = Statement::prepare(db, "SELECT name FROM pragma_table_info('categories') WHERE pk > 0");
    if (!stmt) return fail(stmt.error().text());
    bool any = false, has_type = false;
    Step step;
    while ((step = stmt->step()) == Step::Row) {
        any = true;
        if (stmt->column_text(0) == "type") has_type = true;
    }
    if (step == Step::Error) return fail(stmt->error().text());
    return any && !has_type;
}

Result<bool> upgrade_categories_key(sqlite3* db) {
    auto needed = categories_key_needs_upgrade(db);
    if (!needed) return needed.err();
    if (!*needed) return false;
    apply_column_upgrade(db, "ALTER TABLE categories ADD COLUMN sort_order INTEGER DEFAULT 0");
    if (auto begin = run(db, "BEGIN IMMEDIATE;"); !begin) return begin.err();
    auto done = rebuild_in_transaction(db);
    if (!done) {
        (void)exec(db, "ROLLBACK;");  // its own error is ignored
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

}  // namespace zoq::storage
