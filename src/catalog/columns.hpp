// The catalogue tables declared once, as data: one column table per table
// (name, SQL type and constraint, how the Xtream writer reads the value from a
// panel record, the single-column index on it), from which the CREATE TABLE
// batch, the INSERT texts, the binding and the index list are all made. Also
// the generic row writer that binds a record through a table, for the Xtream
// writer and for any other source (playlist import, refresh) that fills the
// same tables from records of its own. Calls the catalogue connection only.
//
// Adding a column to a catalogue table is one line in its column table, e.g.
//     {"year", SqlType::Integer, "", integer_text_of<&XtreamMovie::year>},
// the opener adds the column to older files (ALTER TABLE ... ADD COLUMN).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/database.hpp"
#include "catalog/records.hpp"
#include "core/member_of.hpp"
#include "core/result.hpp"

namespace zoq::catalog {

enum class SqlType : std::uint8_t { Integer, Real, Text };
std::string_view sql_type_name(SqlType type);  // "INTEGER", "REAL", "TEXT"

// The value one column takes for one record: NULL, an integer, a float, or a
// text, borrowed from the record (string_view) or made for it (string).
using Cell = std::variant<std::monostate, std::int64_t, double, std::string_view, std::string>;

// How a column gets its value from a record of R written at list position
// `position` (counted from 0 over the whole list, written or not).
template <class R>
using CellReader = Cell (*)(const R& record, std::int64_t position);

template <class R>
struct Column {
    std::string_view name;
    SqlType type;
    std::string_view constraint;  // SQL after the type ("PRIMARY KEY", "NOT NULL", "DEFAULT 0"), or empty
    CellReader<R> read;           // nullptr: the writer of R leaves it NULL (a literal NULL in its INSERT)
    std::string_view index = {};  // the name of the index on this column alone, or empty
};

template <class R>
struct CatalogTable {
    std::string_view name;
    std::span<const Column<R>> columns;
    std::string_view key = {};  // a table constraint after the columns ("PRIMARY KEY (type, id)"), or empty
};

// ---- the records of the tables that are not panel records ----

// One category of one type, as the category list of that type holds it.
struct CategoryEntry {
    const XtreamCategory* category = nullptr;
    std::string_view type;  // "movie", "series", "live"
};

// A TMDB link found by title for a playlist film or series (tmdb_id 0: none sure).
struct TmdbLink {
    std::string kind;
    std::int64_t id = 0;
    std::string name;
    std::int64_t tmdb_id = 0;
    std::int64_t checked_at = 0;
};

// ---- the tables, in the order the catalogue creates them ----

const CatalogTable<XtreamMovie>& movies_table();
const CatalogTable<XtreamSeries>& series_table();
const CatalogTable<XtreamLive>& live_table();
const CatalogTable<CategoryEntry>& categories_table();
const CatalogTable<TmdbLink>& tmdb_links_table();

// A table without its readers: what every source of the same table shares.
struct ColumnSchema {
    std::string_view name;
    SqlType type;
    std::string_view constraint;
    std::string_view index;
};

struct TableSchema {
    std::string_view name;
    std::vector<ColumnSchema> columns;
    std::string_view key;

    const ColumnSchema* column(std::string_view name) const;
};

struct IndexSchema {
    std::string_view name;
    std::string_view table;
    std::string_view column;
};

template <class R>
TableSchema schema_of(const CatalogTable<R>& table) {
    TableSchema out{table.name, {}, table.key};
    out.columns.reserve(table.columns.size());
    for (const auto& c : table.columns) out.columns.push_back({c.name, c.type, c.constraint, c.index});
    return out;
}

// movies, series, live, categories, m3u_tmdb_links.
const std::vector<TableSchema>& catalog_schemas();
// Every catalogue index, in the order of its table and column.
const std::vector<IndexSchema>& catalog_indexes();
std::vector<IndexSchema> indexes_of(std::string_view table);

// ---- the SQL texts ----

// "CREATE TABLE IF NOT EXISTS t (\n    col TYPE constraint,\n ...\n);"
std::string create_table_sql(const TableSchema& table);
// The five CREATE TABLE statements, one batch, joined by line breaks.
std::string create_tables_sql();
// "CREATE INDEX IF NOT EXISTS name ON table(column);"
std::string create_index_sql(const IndexSchema& index);
// The six CREATE INDEX statements, one batch, joined by line breaks.
std::string create_indexes_sql();
// "DROP INDEX IF EXISTS name" for each index of one table.
std::vector<std::string> drop_index_sql(std::string_view table);
// "INSERT OR REPLACE INTO t (every column)\nVALUES (?, ..., NULL, ...)": a
// parameter for each column whose `bound` flag is set, NULL for the others;
// with `rows` above 1, that many rows ", (?, ..., NULL, ...)" in one statement.
std::string insert_sql(const TableSchema& table, const std::vector<bool>& bound, std::size_t rows = 1);
// "ALTER TABLE t ADD COLUMN col TYPE constraint".
std::string add_column_sql(const TableSchema& table, const ColumnSchema& column);

// Adds to existing tables the columns of their schema that they lack (files
// written before the column was declared). A table that does not exist is
// left alone. Error: the engine's text.
Status add_missing_columns(sqlite3* db);

// Creates the catalogue indexes that are missing on the tables that exist
// (after a write that was cut between its commit and the end of its index
// re-creation); returns the names created. Nothing to do costs one read of
// the schema. Error: the engine's text.
Result<std::vector<std::string>> restore_missing_indexes(sqlite3* db);

// ---- cells ----

// Binds one cell as parameter `index` (texts without a copy: the cell must
// live until the statement has run).
void bind_cell(storage::Statement& stmt, int index, const Cell& cell);
// Whether the cell may be stored in a column of that type (NULL always may).
bool cell_fits(const Cell& cell, SqlType type);

template <class R>
const Column<R>* find_column(const CatalogTable<R>& table, std::string_view name) {
    for (const auto& c : table.columns)
        if (c.name == name) return &c;
    return nullptr;
}

// The value a record gives one column of its table (NULL for a column the
// table's reader leaves empty or that does not exist).
template <class R>
Cell read_cell(const CatalogTable<R>& table, std::string_view column, const R& record, std::int64_t position = 0) {
    const Column<R>* c = find_column(table, column);
    return c && c->read ? c->read(record, position) : Cell{};
}

// ---- readers for column tables ----

namespace column_detail {
using core::ClassOf;
using core::MemberOf;

inline Cell cell_of(const std::optional<std::string>& v) {
    return v ? Cell(std::string_view(*v)) : Cell{};
}
inline Cell cell_of(const std::optional<std::int64_t>& v) { return v ? Cell(*v) : Cell{}; }
inline Cell cell_of(const std::optional<double>& v) { return v ? Cell(*v) : Cell{}; }
}  // namespace column_detail

// An integer field.
template <auto M>
Cell integer_of(const column_detail::ClassOf<M>& r, std::int64_t) {
    return Cell(static_cast<std::int64_t>(r.*M));
}
// An optional text field as it is (NULL when absent).
template <auto M>
Cell text_of(const column_detail::ClassOf<M>& r, std::int64_t) {
    return column_detail::cell_of(r.*M);
}
// A text field, the empty text when absent (NOT NULL columns).
template <auto M>
Cell text_or_empty(const column_detail::ClassOf<M>& r, std::int64_t) {
    if constexpr (std::is_same_v<typename column_detail::MemberOf<decltype(M)>::Type, std::string>)
        return Cell(std::string_view(r.*M));
    else
        return Cell(r.*M ? std::string_view(*(r.*M)) : std::string_view());
}
// A text field read as an integer (parse_integer_text).
template <auto M>
Cell integer_text_of(const column_detail::ClassOf<M>& r, std::int64_t) {
    return column_detail::cell_of(parse_integer_text(r.*M));
}
// A text field read as a floating-point number (parse_rating).
template <auto M>
Cell real_text_of(const column_detail::ClassOf<M>& r, std::int64_t) {
    return column_detail::cell_of(parse_rating(r.*M));
}
// A scalar field holding a TMDB id (positive_tmdb_id), NULL when none.
template <auto M>
Cell tmdb_id_of(const column_detail::ClassOf<M>& r, std::int64_t) {
    const auto& scalar = r.*M;
    return scalar ? column_detail::cell_of(positive_tmdb_id(*scalar)) : Cell{};
}
// The record's position in its list.
template <class R>
Cell list_position(const R&, std::int64_t position) {
    return Cell(position);
}

// ---- the row writer ----

// What another source puts in one column of a table.
template <class R>
struct ColumnFill {
    std::string_view column;
    CellReader<R> read;
};

// One prepared INSERT OR REPLACE of a table (from the connection's statement
// cache) and the readers of its parameters; binds a record and runs it. Used
// by one thread at a time, inside the caller's transaction, while the
// connection lives; two writers with the same fills on one connection share
// their statement, so each list is written by one writer at a time.
template <class R>
class RowWriter {
public:
    // The table's own readers: columns without a reader are NULL.
    static Result<RowWriter> prepare(CatalogDb& db, const CatalogTable<R>& table) {
        std::vector<ColumnFill<R>> fills;
        for (const auto& c : table.columns)
            if (c.read) fills.push_back({c.name, c.read});
        return prepare(db, schema_of(table), fills);
    }

    // Another source over a table's schema: the columns it does not fill are
    // NULL. Errors: "no column NAME in TABLE" for a fill naming none, or the
    // engine's text of the prepare.
    static Result<RowWriter> prepare(CatalogDb& db, const TableSchema& table, std::span<const ColumnFill<R>> fills) {
        std::vector<bool> bound(table.columns.size(), false);
        std::vector<CellReader<R>> readers(table.columns.size(), nullptr);
        for (const auto& f : fills) {
            std::size_t k = 0;
            while (k < table.columns.size() && table.columns[k].name != f.column) ++k;
            if (k == table.columns.size())
                return fail("no column " + std::string(f.column) + " in " + std::string(table.name));
            bound[k] = true;
            readers[k] = f.read;
        }
        auto stmt = db.prepare_cached(insert_sql(table, bound));
        if (!stmt) return stmt.err();
        auto many = db.prepare_cached(insert_sql(table, bound, kRowsPerStatement));
        if (!many) return many.err();
        RowWriter w;
        w.stmt_ = *stmt;
        w.many_ = *many;
        for (std::size_t k = 0; k < readers.size(); ++k)
            if (readers[k]) w.readers_.push_back(readers[k]);
        w.cells_.resize(w.readers_.size());
        return w;
    }

    // Binds the record's cells and runs the statement; leaves it reset. The
    // engine's text on failure.
    Status write(const R& record, std::int64_t position) {
        for (std::size_t k = 0; k < readers_.size(); ++k) cells_[k] = readers_[k](record, position);
        return write_cells(cells_);
    }

    // The same with cells read beforehand, one per parameter in order (the
    // table's columns that have a reader): they must live until it returns.
    Status write_cells(std::span<const Cell> cells) { return run(*stmt_, cells); }

    // The rows of write_rows: with the catalogue's ten columns at most, 640
    // parameters, within the engine's limit of before 3.32 (999).
    static constexpr std::size_t kRowsPerStatement = 64;

    // Writes kRowsPerStatement rows of cells read beforehand (row after row,
    // as write_cells takes them) through one statement, which spares the
    // engine's start and reset of a statement for all rows but one (a third
    // of a bare row's cost). The rows go in in their order, so a later
    // duplicate still replaces an earlier one. All or none: a failing row
    // fails the statement, whose other rows the engine takes back; the caller
    // then writes them one by one to keep them and learn which row failed.
    Status write_rows(std::span<const Cell> cells) { return run(*many_, cells); }

    // The cell of parameter k (0-based) as last bound: the id of a failed row.
    const Cell& cell(std::size_t k) const { return cells_.at(k); }

    // Drops the bindings (borrowed texts) once the caller's records go away.
    void clear() {
        stmt_->clear_bindings();
        many_->clear_bindings();
    }

private:
    RowWriter() = default;

    // Binds the cells to the statement's parameters in order and runs it;
    // leaves it reset. The engine's text on failure.
    static Status run(storage::Statement& st, std::span<const Cell> cells) {
        for (std::size_t k = 0; k < cells.size(); ++k) bind_cell(st, static_cast<int>(k + 1), cells[k]);
        Status out;
        if (st.step() == storage::Step::Error) out = fail(st.error().message);
        st.reset();
        return out;
    }

    storage::Statement* stmt_ = nullptr;  // owned by the connection's cache
    storage::Statement* many_ = nullptr;  // write_rows's, the same
    std::vector<CellReader<R>> readers_;
    std::vector<Cell> cells_;
};

}  // namespace zoq::catalog
