// The column tables of the catalogue and the SQL texts made from them. The
// texts are stored in every catalogue file's schema: the tables' column
// order, types, constraints and the index names must not change for existing
// columns (tests compare them with the files written before).
#include "catalog/columns.hpp"
#include "catalog/channel_names.hpp"
#include "core/enum_texts.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

namespace zoq::catalog {

namespace {

// column_definition puts these spellings into the CREATE TABLE and ADD COLUMN texts, so each
// SqlType value needs an entry here.
constexpr core::EnumText<SqlType> kSqlTypeNames[] = {
    {SqlType::Text, "TEXT"},
    {SqlType::Integer, "INTEGER"},
    {SqlType::Real, "REAL"},
};

// A missing name becomes the empty text, not NULL, because the column is NOT NULL. The cleaned
// text is a new string, so the cell owns it.
Cell live_display_name(const XtreamLive& l, std::int64_t) {
    return Cell(clean_display_name(l.name ? std::string_view(*l.name) : std::string_view()));
}

// Taken from the name as received, before cleaning.
Cell live_geo_hint(const XtreamLive& l, std::int64_t) {
    // Cleaning removes a tag such as |FR|, so the stored display name could no longer give the
    // hint.
    auto hint = geo_hint_from_name(l.name ? std::string_view(*l.name) : std::string_view());
    return hint ? Cell(std::move(*hint)) : Cell{};
}

// A null or boolean id becomes the empty text, which NOT NULL accepts. Two such categories of one
// type share a key, and the later replaces the earlier.
Cell category_id(const CategoryEntry& e, std::int64_t) { return Cell(category_id_text(e.category->category_id)); }
// The cell borrows the text, so the entry's category must be non-null and outlive the statement's
// run.
Cell category_name(const CategoryEntry& e, std::int64_t) { return Cell(std::string_view(e.category->category_name)); }
Cell category_type(const CategoryEntry& e, std::int64_t) { return Cell(e.type); }

using S = SqlType;

// Readers run in this order and fill the INSERT's parameters in the same order. Nine of the ten
// columns have a reader, so a 64-row statement takes 576 parameters. The id stays first because
// insert_rows reports a failed row by its first cell.
constexpr Column<XtreamMovie> kMovieColumns[] = {
    {"id", S::Integer, "PRIMARY KEY", integer_of<&XtreamMovie::stream_id>},
    {"tmdb_id", S::Integer, "", tmdb_id_of<&XtreamMovie::tmdb>, "idx_movies_tmdb"},
    {"name", S::Text, "NOT NULL", text_or_empty<&XtreamMovie::name>},
    {"icon", S::Text, "", text_of<&XtreamMovie::stream_icon>},
    {"category_id", S::Text, "", text_of<&XtreamMovie::category_id>, "idx_movies_category"},
    {"added", S::Integer, "", integer_text_of<&XtreamMovie::added>, "idx_movies_added"},
    {"rating", S::Real, "", real_text_of<&XtreamMovie::rating>},
    {"container_extension", S::Text, "", text_of<&XtreamMovie::container_extension>},
    {"data", S::Text, "", nullptr},
    {"sort_order", S::Integer, "DEFAULT 0", list_position<XtreamMovie>},
};

constexpr Column<XtreamSeries> kSeriesColumns[] = {
    {"id", S::Integer, "PRIMARY KEY", integer_of<&XtreamSeries::series_id>},
    {"tmdb_id", S::Integer, "", tmdb_id_of<&XtreamSeries::tmdb_id>, "idx_series_tmdb"},
    {"name", S::Text, "NOT NULL", text_or_empty<&XtreamSeries::name>},
    {"icon", S::Text, "", text_of<&XtreamSeries::cover>},
    {"category_id", S::Text, "", text_of<&XtreamSeries::category_id>, "idx_series_category"},
    {"added", S::Integer, "", integer_text_of<&XtreamSeries::last_modified>},
    {"rating", S::Real, "", real_text_of<&XtreamSeries::rating>},
    {"data", S::Text, "", nullptr},
    {"sort_order", S::Integer, "DEFAULT 0", list_position<XtreamSeries>},
};

// INSERT OR REPLACE swaps out the whole row, so writing a channel again through these readers sets
// matched_epg_id and match_method back to NULL. The guide's link has to be written after the
// channel list.
constexpr Column<XtreamLive> kLiveColumns[] = {
    {"id", S::Integer, "PRIMARY KEY", integer_of<&XtreamLive::stream_id>},
    {"name", S::Text, "NOT NULL", live_display_name},
    {"icon", S::Text, "", text_of<&XtreamLive::stream_icon>},
    {"category_id", S::Text, "", text_of<&XtreamLive::category_id>, "idx_live_category"},
    {"epg_channel_id", S::Text, "", text_of<&XtreamLive::epg_channel_id>},
    {"matched_epg_id", S::Text, "", nullptr},  // the guide's link, written by the guide
    {"match_method", S::Text, "", nullptr},
    {"geo_hint", S::Text, "", live_geo_hint},
    {"data", S::Text, "", nullptr},
    {"sort_order", S::Integer, "DEFAULT 0", list_position<XtreamLive>},
};

// The id has no PRIMARY KEY of its own, since categories of different types may carry the same id.
// insert_categories restarts sort_order at 0 for each type.
constexpr Column<CategoryEntry> kCategoryColumns[] = {
    {"id", S::Text, "NOT NULL", category_id},
    {"name", S::Text, "NOT NULL", category_name},
    {"type", S::Text, "NOT NULL", category_type},
    {"sort_order", S::Integer, "DEFAULT 0", list_position<CategoryEntry>},
};

constexpr Column<TmdbLink> kTmdbLinkColumns[] = {
    {"kind", S::Text, "NOT NULL", text_or_empty<&TmdbLink::kind>},
    {"id", S::Integer, "NOT NULL", integer_of<&TmdbLink::id>},
    {"name", S::Text, "NOT NULL", text_or_empty<&TmdbLink::name>},
    {"tmdb_id", S::Integer, "NOT NULL", integer_of<&TmdbLink::tmdb_id>},
    {"checked_at", S::Integer, "NOT NULL", integer_of<&TmdbLink::checked_at>},
};

}  // namespace

std::string_view sql_type_name(SqlType type) { return core::enum_text(kSqlTypeNames, type); }

const CatalogTable<XtreamMovie>& movies_table() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // The span points at the constexpr array, which lives as long.
    static const CatalogTable<XtreamMovie> t{"movies", kMovieColumns};
    return t;
}
const CatalogTable<XtreamSeries>& series_table() {
    static const CatalogTable<XtreamSeries> t{"series", kSeriesColumns};
    return t;
}
const CatalogTable<XtreamLive>& live_table() {
    static const CatalogTable<XtreamLive> t{"live", kLiveColumns};
    return t;
}
const CatalogTable<CategoryEntry>& categories_table() {
    // With the pair as key, movie category 5 and series category 5 are two rows, while a second
    // movie category 5 replaces the first.
    static const CatalogTable<CategoryEntry> t{"categories", kCategoryColumns, "PRIMARY KEY (type, id)"};
    return t;
}
const CatalogTable<TmdbLink>& tmdb_links_table() {
    static const CatalogTable<TmdbLink> t{"m3u_tmdb_links", kTmdbLinkColumns, "PRIMARY KEY (kind, id)"};
    return t;
}

const ColumnSchema* TableSchema::column(std::string_view wanted) const {
    // The match is exact, including case. The pointer leads into this schema's own vector and is
    // valid only while that vector is alive and unchanged.
    for (const auto& c : columns)
        if (c.name == wanted) return &c;
    return nullptr;
}

const std::vector<TableSchema>& catalog_schemas() {
    // This order decides the order of the CREATE TABLE batch and, through catalog_indexes, that of
    // the indexes.
    static const std::vector<TableSchema> all = {schema_of(movies_table()), schema_of(series_table()),
                                                 schema_of(live_table()), schema_of(categories_table()),
                                                 schema_of(tmdb_links_table())};
    return all;
}

const std::vector<IndexSchema>& catalog_indexes() {
    static const std::vector<IndexSchema> all = [] {
        std::vector<IndexSchema> out;
        // Gives three indexes for movies, two for series and one for live, from idx_movies_tmdb to
        // idx_live_category.
        for (const auto& t : catalog_schemas())
            for (const auto& c : t.columns)
                if (!c.index.empty()) out.push_back({c.index, t.name, c.name});
        return out;
    }();
    return all;
}

std::vector<IndexSchema> indexes_of(std::string_view table) {
    std::vector<IndexSchema> out;
    for (const auto& i : catalog_indexes())
        if (i.table == table) out.push_back(i);
    return out;
}

namespace {

std::string column_definition(const ColumnSchema& c) {
    std::string out = fmt::format("{} {}", c.name, sql_type_name(c.type));
    // The space comes with the constraint, so a column without one ends at its type: "tmdb_id
    // INTEGER", but "id INTEGER PRIMARY KEY".
    if (!c.constraint.empty()) fmt::format_to(std::back_inserter(out), " {}", c.constraint);
    return out;
}

}  // namespace

std::string create_table_sql(const TableSchema& table) {
    std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", table.name);
    for (std::size_t k = 0; k < table.columns.size(); ++k) {
        if (k) out += ",\n";
        out += "    " + column_definition(table.columns[k]);
    }
    // SQLite accepts a table constraint only after the last column definition.
    if (!table.key.empty()) fmt::format_to(std::back_inserter(out), ",\n    {}", table.key);
    out += "\n);";
    return out;
}

std::string create_tables_sql() {
    std::string out;
    for (const auto& t : catalog_schemas()) {
        if (!out.empty()) out += '\n';
        out += create_table_sql(t);
    }
    return out;
}

std::string create_index_sql(const IndexSchema& index) {
    return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({});", index.name, index.table, index.column);
}

std::string create_indexes_sql() {
    std::string out;
    for (const auto& i : catalog_indexes()) {
        if (!out.empty()) out += '\n';
        out += create_index_sql(i);
    }
    return out;
}

std::vector<std::string> drop_index_sql(std::string_view table) {
    std::vector<std::string> out;
    // An unknown table, or one without indexes, gives an empty list.
    for (const auto& i : indexes_of(table)) out.push_back(fmt::format("DROP INDEX IF EXISTS {}", i.name));
    return out;
}

std::string insert_sql(const TableSchema& table, const std::vector<bool>& bound, std::size_t rows) {
    std::string names, values;
    // For columns id, name, data with flags true, true, false and two rows, the values are (?, ?,
    // NULL), (?, ?, NULL). Parameters number from left to right over the bound columns alone,
    // which is the order RowWriter keeps its readers in. Columns past the end of the flags count
    // as unbound.
    for (std::size_t k = 0; k < table.columns.size(); ++k) {
        if (k) {
            names += ", ";
            values += ", ";
        }
        names += table.columns[k].name;
        values += k < bound.size() && bound[k] ? "?" : "NULL";
    }
    std::string out = fmt::format("INSERT OR REPLACE INTO {} ({})\nVALUES ({})", table.name, names, values);
    // The first row is already in the text, so 0 rows gives the same statement as 1.
    for (std::size_t row = 1; row < rows; ++row) fmt::format_to(std::back_inserter(out), ", ({})", values);
    return out;
}

std::string add_column_sql(const TableSchema& table, const ColumnSchema& column) {
    return fmt::format("ALTER TABLE {} ADD COLUMN {}", table.name, column_definition(column));
}

namespace {

// The names a query's first column gives, or the engine's text.
Result<std::unordered_set<std::string>> names_of(sqlite3* db, const std::string& sql, std::string_view param = {}) {
    auto s = storage::Statement::prepare(db, sql);
    if (!s) return fail(s.error().message);
    // An empty param means the query has no parameter. The text is bound without a copy and must
    // stay alive through the loop below.
    if (!param.empty()) s->bind_static_text(1, param);
    std::unordered_set<std::string> out;
    storage::Step step;
    // The last step is kept to tell a normal end from an error; on an error the names read so far
    // are dropped.
    while ((step = s->step()) == storage::Step::Row)
        if (!s->column_is_null(0)) out.emplace(s->column_text(0));
    if (step == storage::Step::Error) return fail(s->error().message);
    return out;
}

}  // namespace

Status add_missing_columns(sqlite3* db) {
    auto tables = names_of(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables) return tables.err();
    for (const auto& t : catalog_schemas()) {
        if (!tables->count(std::string(t.name))) continue;
        auto present = names_of(db, "SELECT name FROM pragma_table_info(?1)", t.name);
        if (!present) return present.err();
        for (const auto& c : t.columns) {
            if (present->count(std::string(c.name))) continue;
            // SQLite appends the column at the end of the table and refuses one that is PRIMARY
            // KEY, or NOT NULL without a non-null default. The place does not matter to
            // insert_sql, which names its columns. No transaction is opened here: after a failure
            // outside one, earlier additions stay and the next run skips them.
            if (auto r = storage::exec(db, add_column_sql(t, c).c_str()); !r) return fail(r.error().message);
        }
    }
    return {};
}

Result<std::vector<std::string>> restore_missing_indexes(sqlite3* db) {
    auto tables = names_of(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables) return tables.err();
    auto indexes = names_of(db, "SELECT name FROM sqlite_master WHERE type = 'index'");
    if (!indexes) return indexes.err();
    std::vector<std::string> created;
    for (const auto& i : catalog_indexes()) {
        // CREATE INDEX fails on an absent table, so its indexes are passed over. An existing index
        // is recognised by name alone; its definition is not compared.
        if (!tables->count(std::string(i.table)) || indexes->count(std::string(i.name))) continue;
        if (auto r = storage::exec(db, create_index_sql(i).c_str()); !r) return fail(r.error().message);
        created.emplace_back(i.name);
    }
    return created;
}

void bind_cell(storage::Statement& s, int i, const Cell& cell) {
    // The numbers follow the order of Cell's alternatives, from monostate at 0 to string at 4. A
    // change to that order must be made here and in cell_fits too.
    switch (cell.index()) {
        case 0: s.bind_null(i); break;
        case 1: s.bind_int64(i, std::get<1>(cell)); break;
        case 2: s.bind_real(i, std::get<2>(cell)); break;
        case 3: s.bind_static_text(i, std::get<3>(cell)); break;
        // Even an owned string is bound by address, so the cell may not be changed or moved before
        // the statement has run.
        case 4: s.bind_static_text(i, std::get<4>(cell)); break;
    }
}

bool cell_fits(const Cell& cell, SqlType type) {
    // The check is stricter than SQLite, which would convert: the integer 7 does not fit a Real
    // column. Both text alternatives fall under the default case.
    switch (cell.index()) {
        case 0: return true;
        case 1: return type == SqlType::Integer;
        case 2: return type == SqlType::Real;
        default: return type == SqlType::Text;
    }
}

}  // namespace zoq::catalog
