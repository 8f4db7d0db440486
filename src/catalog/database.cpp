// The catalogue connection: opening a catalogue for writing (storage layer's
// DbConnection, schema upgrades, the tables of catalog/columns), the indexes,
// the transaction helper and the insert loops of the Xtream lists. Row failures go to
// standard error, outside the logger, as "[catalog_parser] ..." lines.
#include "catalog/database.hpp"
#include "catalog/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "storage/background_checkpoint.hpp"
#include "storage/schema_upgrade.hpp"
#include "core/redact.hpp"
#include "unicode/text.hpp"

namespace zoq::catalog {

// ---- row builders ----

namespace {
// The Unicode trim of a value text; a text whose two ends are visible ASCII
// characters (the usual number) has nothing to trim and is not decoded.
std::string_view trim_value(std::string_view s) {
    auto visible = [](char c) { return c > ' ' && c < '\x7F'; };
    if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
    return unicode::trim_unicode_space(s);
}
}  // namespace

std::optional<std::int64_t> positive_tmdb_id(const JsonScalar& value) {
    std::optional<std::int64_t> id;
    if (auto* u = std::get_if<std::uint64_t>(&value.value)) {
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) id = static_cast<std::int64_t>(*u);
    } else if (auto* i = std::get_if<std::int64_t>(&value.value)) {
        id = *i;
    } else if (auto* s = std::get_if<std::string>(&value.value)) {
        id = parser_detail::parse_signed_digits(trim_value(*s));
    }
    if (id && *id > 0) return id;
    return std::nullopt;
}

std::optional<std::int64_t> parse_integer_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parser_detail::parse_signed_digits(trim_value(*text));
}

std::optional<double> parse_rating(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parser_detail::parse_float_text(trim_value(*text));
}

std::string category_id_text(const JsonScalar& id) {
    if (auto* s = id.text()) return *s;
    if (id.is_null() || std::holds_alternative<bool>(id.value)) return std::string();
    return number_text(id);
}

// ---- the connection ----

std::string engine_error_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

CatalogDb::CatalogDb(CatalogDb&& other) noexcept
    : conn_(std::move(other.conn_)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

CatalogDb& CatalogDb::operator=(CatalogDb&& other) noexcept {
    if (this != &other) {
        cache_.clear();  // finalized on the connection they belong to, before it closes
        conn_ = std::move(other.conn_);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Status CatalogDb::close() {
    cache_.clear();
    return conn_.close();
}

Result<storage::Statement*> CatalogDb::prepare_cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        it->second.reset();
        it->second.clear_bindings();
        return &it->second;
    }
    auto prepared = storage::Statement::prepare_persistent(handle(), sql);
    if (!prepared) return fail(prepared.error().message);
    if (!*prepared) return fail("not a statement");
    return &cache_.emplace(sql, std::move(prepared).value()).first->second;
}

Status CatalogDb::exec(const char* sql) {
    if (auto r = storage::exec(handle(), sql); !r) return fail(r.error().message);
    return {};
}

namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = 10000;\n"
    "PRAGMA temp_store = MEMORY;";

}  // namespace

Result<CatalogDb> open_catalog_db(const std::filesystem::path& path) {
    // The data folder may not exist yet on a first run; a folder that cannot
    // be made shows up as the open's own failure below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    storage::DbOpenOptions options;
    options.create = true;
    options.busy_timeout_ms = 5000;
    options.foreign_keys = false;
    auto conn = storage::DbConnection::open(path, options);
    if (!conn) return fail(core::sanitize_error_message("Failed to open database: " + conn.error().message));
    CatalogDb db(std::move(conn).value());
    if (Status st = db.exec(kPragmas); !st) return fail("Failed to set pragmas: " + st.error());
    if (Status st = db.exec(create_tables_sql().c_str()); !st)
        return fail("Failed to ensure core tables: " + st.error());
    storage::apply_column_upgrades(db.handle(), storage::CATALOG_COLUMN_UPGRADES);
    if (Status st = add_missing_columns(db.handle()); !st) return fail("Failed to ensure core tables: " + st.error());
    if (auto up = storage::upgrade_categories_key(db.handle()); !up) {
        std::string line = "[catalog_parser] categories key upgrade postponed: " + up.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return db;
}

Status create_catalog_indexes(CatalogDb& db) {
    // Each build sorts its keys in SQLite's sorter, which, while the temporary
    // store is in memory, allocates and frees every key on its own (a fifth
    // of the builds' time); with the file store it packs the keys into blocks,
    // and it writes a temporary file only past the page cache's size (40 MB,
    // more than the keys of the largest catalogue). The store goes back to
    // memory after the builds. The change would drop the connection's
    // temporary tables, and SQLite refuses it inside a transaction: with
    // either, or another store, the builds run in the store as it is.
    auto store = query_integer(db, "PRAGMA temp_store");  // 2: memory
    auto temporary = query_integer(db, "SELECT COUNT(*) FROM temp.sqlite_master");
    const bool file_sorter = store && *store == 2 && sqlite3_get_autocommit(db.handle()) && temporary &&
                             *temporary == 0 && db.exec("PRAGMA temp_store = FILE;");
    Status built = db.exec(create_indexes_sql().c_str());
    if (file_sorter) (void)db.exec("PRAGMA temp_store = MEMORY;");
    if (!built) return fail("Failed to recreate indexes: " + built.error());
    return {};
}

std::string restore_catalog_indexes_of(const std::filesystem::path& path) {
    storage::DbOpenOptions options;
    options.busy_timeout_ms = 5000;
    options.foreign_keys = false;
    auto conn = storage::DbConnection::open(path, options);
    if (!conn) return core::sanitize_error_message("[catalog_parser] indexes not restored: " + conn.error().text());
    auto restored = restore_missing_indexes(conn.value().handle());
    (void)conn.value().close();
    if (!restored) return core::sanitize_error_message("[catalog_parser] indexes not restored: " + restored.error());
    if (restored->empty()) return {};
    std::string line = "[catalog_parser] indexes restored: ";
    for (std::size_t i = 0; i < restored->size(); ++i) line += (i ? ", " : "") + (*restored)[i];
    return line;
}

// ---- one-value queries ----

Result<std::int64_t> query_integer(CatalogDb& db, const std::string& sql, const std::vector<std::string>& params) {
    auto stmt = db.prepare_cached(sql);
    if (!stmt) return stmt.err();
    storage::Statement& s = **stmt;
    for (std::size_t i = 0; i < params.size(); ++i) s.bind_text(static_cast<int>(i + 1), params[i]);
    const storage::Step step = s.step();
    Result<std::int64_t> out = fail("no row");
    if (step == storage::Step::Row) out = s.column_int64(0);
    else if (step == storage::Step::Error) out = fail(s.error().message);
    s.reset();
    s.clear_bindings();
    return out;
}

Result<bool> query_exists(CatalogDb& db, const std::string& sql, const std::vector<std::string>& params) {
    auto value = query_integer(db, sql, params);
    if (!value) return value.err();
    return *value > 0;
}

// ---- transactions ----

Result<CatalogTransaction> CatalogTransaction::begin(sqlite3* db, const char* begin) {
    if (auto r = storage::exec(db, begin); !r) return fail(r.error().message);
    CatalogTransaction tx(db);
    tx.open_ = true;
    return tx;
}

CatalogTransaction::CatalogTransaction(CatalogTransaction&& other) noexcept
    : db_(other.db_), open_(other.open_) {
    other.open_ = false;
}

CatalogTransaction::~CatalogTransaction() {
    if (open_ && !sqlite3_get_autocommit(db_)) (void)storage::exec(db_, "ROLLBACK");
}

Status commit_transaction(CatalogTransaction&& tx) {
    CatalogTransaction owned(std::move(tx));
    if (auto r = storage::exec(owned.db_, "COMMIT"); !r) return fail(r.error().message);  // the destructor rolls back
    owned.open_ = false;
    return {};
}

Status commit_then_index(CatalogDb& db, CatalogTransaction&& tx, std::vector<std::string>& after_commit_errors) {
    auto log_copy = storage::BackgroundCheckpoint::start(db.handle());
    if (Status st = commit_transaction(std::move(tx)); !st) return st;
    if (Status st = create_catalog_indexes(db); !st) after_commit_errors.push_back(st.error());
    return {};  // log_copy ends its pass; the connection checkpoints by itself again
}

// ---- insert loops ----

namespace {

void row_failure_line(std::string_view what, std::string_view id_name, const Cell& id, const std::string& error) {
    const std::int64_t* number = std::get_if<std::int64_t>(&id);
    std::string line =
        fmt::format("[catalog_parser] {} failed for {} {}: {}\n", what, id_name, number ? *number : 0, error);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The cells of a list's records, read on a thread of its own in blocks of
// rows while the caller binds and runs the rows of the block before: the
// readers' work (number texts, a channel's cleaned name and guide hint) is
// then off the writing thread. Blocks are reused in turn; the reading waits
// while every block is full and stops when the caller gives up.
template <class R>
class CellReadAhead {
public:
    static constexpr std::size_t kBlockRows = 1024;
    static constexpr std::size_t kBlocks = 3;

    // The readers of the table's columns that have one, in column order.
    CellReadAhead(const CatalogTable<R>& table, const std::vector<R>& items) : items_(items) {
        for (const auto& c : table.columns)
            if (c.read) readers_.push_back(c.read);
        for (Block& b : blocks_) b.cells.resize(kBlockRows * readers_.size());
        thread_ = std::thread([this] {
            try {
                read_all();
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                fault_ = std::current_exception();
            }
            changed_.notify_all();
        });
    }
    ~CellReadAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    CellReadAhead(const CellReadAhead&) = delete;
    CellReadAhead& operator=(const CellReadAhead&) = delete;

    std::size_t width() const { return readers_.size(); }

    // The cells of block n (rows n * kBlockRows on), row after row, once read.
    std::span<const Cell> wait_block(std::size_t n) {
        Block& b = blocks_[n % kBlocks];
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return b.filled == n + 1 || fault_; });
        if (fault_) std::rethrow_exception(fault_);  // as if read on this thread
        return std::span<const Cell>(b.cells).first(b.rows * readers_.size());
    }
    // Block n is written: its place takes block n + kBlocks.
    void release_block(std::size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = n + 1;
        }
        changed_.notify_all();
    }

private:
    struct Block {
        std::vector<Cell> cells;
        std::size_t rows = 0;
        std::size_t filled = 0;  // 1 + the number of the block it holds, 0 for none yet
    };

    void read_all() {
        const std::size_t blocks = (items_.size() + kBlockRows - 1) / kBlockRows;
        for (std::size_t n = 0; n < blocks; ++n) {
            Block& b = blocks_[n % kBlocks];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stopped_ || n < released_ + kBlocks; });
                if (stopped_) return;
            }
            const std::size_t first = n * kBlockRows;
            b.rows = std::min(kBlockRows, items_.size() - first);
            Cell* out = b.cells.data();
            for (std::size_t row = first; row < first + b.rows; ++row)
                for (CellReader<R> read : readers_) *out++ = read(items_[row], static_cast<std::int64_t>(row));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                b.filled = n + 1;
            }
            changed_.notify_all();
        }
    }

    const std::vector<R>& items_;
    std::vector<CellReader<R>> readers_;
    std::array<Block, kBlocks> blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t released_ = 0;  // blocks written by the caller
    bool stopped_ = false;
    std::exception_ptr fault_;  // what ended the reading early (out of memory)
    std::thread thread_;
};

// The insert loop of one title list through its column table, many rows a
// statement; a row that fails is reported on standard error (with its id,
// the first column) and skipped.
template <class R>
Result<std::uint64_t> insert_rows(CatalogDb& db, const CatalogTable<R>& table, const char* function,
                                  const char* key, const std::vector<R>& items) {
    auto writer = RowWriter<R>::prepare(db, table);
    if (!writer) return fail(fmt::format("Failed to prepare {} statement: {}", table.name, writer.error()));
    std::uint64_t written = 0;
    // Row by row: the rows of a block's end, and those of a failed statement.
    auto write_each = [&](std::span<const Cell> rows, std::size_t width) {
        for (std::size_t at = 0; at < rows.size(); at += width) {
            const std::span<const Cell> row = rows.subspan(at, width);
            if (Status st = writer->write_cells(row); !st)
                row_failure_line(function, key, row[0], st.error());
            else
                ++written;
        }
    };
    {
        CellReadAhead<R> cells(table, items);
        const std::size_t width = cells.width();
        const std::size_t many = RowWriter<R>::kRowsPerStatement * width;
        for (std::size_t n = 0; n * cells.kBlockRows < items.size(); ++n) {
            const std::span<const Cell> block = cells.wait_block(n);
            std::size_t at = 0;
            for (; at + many <= block.size(); at += many) {
                const std::span<const Cell> rows = block.subspan(at, many);
                if (writer->write_rows(rows))
                    written += RowWriter<R>::kRowsPerStatement;
                else
                    write_each(rows, width);
            }
            write_each(block.subspan(at), width);
            writer->clear();  // the bound texts of the block's own cells
            cells.release_block(n);
        }
    }
    return written;
}

}  // namespace

Result<std::uint64_t> insert_movies(CatalogDb& db, const std::vector<XtreamMovie>& movies) {
    return insert_rows(db, movies_table(), "insert_movies", "stream_id", movies);
}

Result<std::uint64_t> insert_series(CatalogDb& db, const std::vector<XtreamSeries>& series) {
    return insert_rows(db, series_table(), "insert_series", "series_id", series);
}

Result<std::uint64_t> insert_live(CatalogDb& db, const std::vector<XtreamLive>& live) {
    return insert_rows(db, live_table(), "insert_live", "stream_id", live);
}

Result<std::uint64_t> insert_categories(CatalogDb& db, const std::vector<XtreamCategory>& movie_categories,
                                        const std::vector<XtreamCategory>& series_categories,
                                        const std::vector<XtreamCategory>& live_categories) {
    auto writer = RowWriter<CategoryEntry>::prepare(db, categories_table());
    if (!writer) return fail("Failed to prepare categories statement: " + writer.error());
    struct TypedList {
        const std::vector<XtreamCategory>* list;
        std::string_view type;
    };
    const TypedList lists[] = {{&movie_categories, "movie"}, {&series_categories, "series"}, {&live_categories, "live"}};
    std::uint64_t written = 0;
    for (const auto& typed : lists) {
        std::int64_t sort_order = 0;
        for (const auto& category : *typed.list)
            if (writer->write(CategoryEntry{&category, typed.type}, sort_order++)) ++written;
    }
    writer->clear();
    return written;
}

}  // namespace zoq::catalog
