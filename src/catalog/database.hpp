// The catalogue database shared by every catalogue writer and reader: the
// opening of a catalogue for writing (through the storage layer's
// DbConnection and the schema upgrades), the index batch, the insert loops of
// the Xtream lists, the name cleaner and guide hint, the value conversions of
// the columns, and the transaction helper that commits or rolls back. The
// tables themselves are declared in catalog/columns.hpp.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/records.hpp"
#include "core/result.hpp"
#include "storage/sqlite_pool.hpp"
#include "storage/statement.hpp"

namespace zoq::catalog {

// A TMDB id only when it is a positive integer (number or digits text).
std::optional<std::int64_t> positive_tmdb_id(const JsonScalar& value);
// An optional sign and decimal digits within the signed range, trimmed.
std::optional<std::int64_t> parse_integer_text(const std::optional<std::string>& text);
// A rating text trimmed and read as a floating-point number.
std::optional<double> parse_rating(const std::optional<std::string>& text);

// ---- the connection ----

// An open catalogue database: a connection of the storage layer (its file
// registered as held while open) with a cache of prepared statements.
// Used by one thread at a time; closed when destroyed.
class CatalogDb {
public:
    CatalogDb() = default;
    explicit CatalogDb(storage::DbConnection connection) : conn_(std::move(connection)) {}
    CatalogDb(CatalogDb&& other) noexcept;
    CatalogDb& operator=(CatalogDb&& other) noexcept;
    CatalogDb(const CatalogDb&) = delete;
    CatalogDb& operator=(const CatalogDb&) = delete;

    sqlite3* handle() const { return conn_.handle(); }
    explicit operator bool() const { return static_cast<bool>(conn_); }

    // A statement from the cache, reset and unbound, or freshly prepared and
    // kept; the engine's error text. The statement lives as long as the
    // connection (until close()).
    Result<storage::Statement*> prepare_cached(const std::string& sql);
    // Runs a text of statements without parameters; the engine's error text.
    Status exec(const char* sql);
    // Finalises the cached statements and closes the connection now; the
    // engine's error of the close.
    Status close();

private:
    // The statements end before the connection (members end in reverse order).
    storage::DbConnection conn_;
    std::unordered_map<std::string, storage::Statement> cache_;
};

// The engine's current message on a connection.
std::string engine_error_text(sqlite3* db);

// Opens (creating when missing) a catalogue for writing: WAL, NORMAL
// synchronisation, a 10,000-page cache, temporary storage in memory, the core
// tables, the column upgrades (the fixed list of older versions, then any
// column of the column tables a table still lacks) and the categories key
// upgrade (whose failure is only printed to standard error). Errors: "Failed
// to open database: " (sanitised), "Failed to set pragmas: ", "Failed to
// ensure core tables: ".
Result<CatalogDb> open_catalog_db(const std::filesystem::path& path);

// The six indexes, created when missing, in one batch. A connection whose
// temporary store is in memory, between transactions and without temporary
// tables, sorts them in the file store, then gets its memory store back. Error:
// "Failed to recreate indexes: " + engine text.
Status create_catalog_indexes(CatalogDb& db);

// For an existing database file about to be opened by the page: re-creates
// the catalogue indexes that are missing on its catalogue tables (a write cut
// between its commit and its index re-creation leaves them so). Opens its own
// connection (busy time-out 5 s) and touches no file without catalogue
// tables. Returns a line for standard error, empty when nothing was missing:
// "[catalog_parser] indexes restored: NAME, NAME" or "[catalog_parser]
// indexes not restored: " + the sanitised error.
std::string restore_catalog_indexes_of(const std::filesystem::path& path);

// ---- one-value queries ----

// The first column of the first row of a query with text parameters, as an
// integer. Errors: the engine's text of the prepare or the step, "no row".
Result<std::int64_t> query_integer(CatalogDb& db, const std::string& sql, const std::vector<std::string>& params = {});
// The same read as an EXISTS test: true above 0.
Result<bool> query_exists(CatalogDb& db, const std::string& sql, const std::vector<std::string>& params = {});

// ---- transactions ----

// An open write transaction on a connection; rolled back when destroyed
// unless committed.
class CatalogTransaction {
public:
    // Runs `begin` ("BEGIN IMMEDIATE", "BEGIN", "SAVEPOINT x" ...); the engine's text.
    static Result<CatalogTransaction> begin(sqlite3* db, const char* begin = "BEGIN IMMEDIATE");
    CatalogTransaction(CatalogTransaction&& other) noexcept;
    CatalogTransaction& operator=(CatalogTransaction&&) = delete;
    CatalogTransaction(const CatalogTransaction&) = delete;
    ~CatalogTransaction();

    sqlite3* handle() const { return db_; }

private:
    friend Status commit_transaction(CatalogTransaction&& tx);
    explicit CatalogTransaction(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    bool open_ = false;
};

// COMMIT; when it fails the transaction is rolled back (its own failure
// ignored) and the COMMIT's engine text is returned without prefix.
Status commit_transaction(CatalogTransaction&& tx);

// A bulk load's end: commit_transaction, then create_catalog_indexes while a
// second connection copies the committed log into the file (SQLite's own
// checkpoint would otherwise copy it at the commit, on this thread, and the
// index builds would wait for it). The COMMIT's failure as commit_transaction
// gives it; once committed, an index build's failure is added to
// `after_commit_errors` (the catalogue is then only slower to read).
Status commit_then_index(CatalogDb& db, CatalogTransaction&& tx, std::vector<std::string>& after_commit_errors);

// ---- writing rows (inside the caller's transaction) ----

// Each binds its list through its column table (one statement, prepared
// once) and writes it in order; sort_order counts every record from 0. A failing row is skipped with a standard-error
// line and not counted. Error: "Failed to prepare movies statement: " (series,
// live) + engine text. Returns the rows written.
Result<std::uint64_t> insert_movies(CatalogDb& db, const std::vector<XtreamMovie>& movies);
Result<std::uint64_t> insert_series(CatalogDb& db, const std::vector<XtreamSeries>& series);
Result<std::uint64_t> insert_live(CatalogDb& db, const std::vector<XtreamLive>& live);

// Film, series and channel categories, in that order, with type "movie",
// "series", "live"; an empty list writes nothing for its type. Failing rows
// are skipped silently. Error: "Failed to prepare categories statement: ".
Result<std::uint64_t> insert_categories(CatalogDb& db, const std::vector<XtreamCategory>& movie_categories,
                                        const std::vector<XtreamCategory>& series_categories,
                                        const std::vector<XtreamCategory>& live_categories);

// The text a category id is stored under: numbers as their text, texts
// unchanged, null and booleans as the empty text.
std::string category_id_text(const JsonScalar& id);

}  // namespace zoq::catalog
