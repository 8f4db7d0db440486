// The fusion index format and the shared helpers of its build: request check,
// reply record, schema texts, file and column helpers. Calls storage (names,
// deletion honouring held files, message sanitiser).
#include "fusion/index_format.hpp"

#include <algorithm>

#include "core/json_fields.hpp"
#include "core/redact.hpp"
#include "storage/db_files.hpp"
#include "storage/file_ops.hpp"
#include "storage/statement.hpp"

namespace zoq::fusion {

// None of the CREATE statements says IF NOT EXISTS, so the batch needs a fresh file and fails on
// one that already holds these tables. The keys carry the merge rules: a film and a series may
// share a group_key, but within one kind it names a single title, and a source's stream belongs to
// one title per kind or to one channel. category_parts maps many source categories to one key. No
// foreign keys are declared, so the writers must keep title_id and channel_id valid themselves.
const char* const kFusionSchemaSql = R"(
    CREATE TABLE titles (
        id INTEGER PRIMARY KEY,
        kind TEXT NOT NULL CHECK(kind IN ('movie', 'series')),
        group_key TEXT NOT NULL,
        name TEXT NOT NULL,
        year INTEGER,
        tmdb_id INTEGER,
        icon TEXT,
        added INTEGER,
        rating REAL,
        offer_count INTEGER NOT NULL DEFAULT 0,
        UNIQUE (kind, group_key)
    );
    CREATE TABLE offers (
        title_id INTEGER NOT NULL,
        kind TEXT NOT NULL,
        source_id TEXT NOT NULL,
        source_rank INTEGER NOT NULL,
        stream_id INTEGER NOT NULL,
        name TEXT NOT NULL,
        quality TEXT,
        language TEXT,
        container_extension TEXT,
        category_key TEXT,
        PRIMARY KEY (source_id, kind, stream_id)
    );
    CREATE TABLE channels (
        id INTEGER PRIMARY KEY,
        group_key TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL,
        icon TEXT,
        epg_id TEXT,
        stream_count INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE channel_streams (
        channel_id INTEGER NOT NULL,
        source_id TEXT NOT NULL,
        source_rank INTEGER NOT NULL,
        stream_id INTEGER NOT NULL,
        name TEXT NOT NULL,
        quality TEXT,
        category_key TEXT,
        PRIMARY KEY (source_id, stream_id)
    );
    CREATE TABLE categories (
        type TEXT NOT NULL,
        key TEXT NOT NULL,
        name TEXT NOT NULL,
        source_rank INTEGER NOT NULL,
        sort_order INTEGER NOT NULL,
        part_count INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (type, key)
    );
    CREATE TABLE category_parts (
        type TEXT NOT NULL,
        key TEXT NOT NULL,
        source_id TEXT NOT NULL,
        category_id TEXT NOT NULL,
        PRIMARY KEY (type, source_id, category_id)
    );
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
    )";

// Created after the rows are in, so the bulk inserts don't have to maintain these indexes. Those
// ending in source_rank yield the offers of a title, or the streams of a channel, already in rank
// order.
const char* const kFusionIndexesSql = R"(
    CREATE INDEX idx_titles_kind_added ON titles(kind, added);
    CREATE INDEX idx_titles_tmdb ON titles(tmdb_id);
    CREATE INDEX idx_offers_title ON offers(title_id, source_rank);
    CREATE INDEX idx_offers_category ON offers(kind, category_key);
    CREATE INDEX idx_streams_channel ON channel_streams(channel_id, source_rank);
    CREATE INDEX idx_streams_category ON channel_streams(category_key);
    )";

namespace {
using F = FusionIndexStatus;
// A new member of FusionIndexStatus reaches the reply only through an entry here, placed where its
// key should appear.
constexpr core::JsonField<FusionIndexStatus> kStatusFields[] = {
    {"status", core::json_field<&F::status>},
    {"titles", core::json_field<&F::titles>},
    {"offers", core::json_field<&F::offers>},
    {"channels", core::json_field<&F::channels>},
    {"streams", core::json_field<&F::streams>},
    {"categories", core::json_field<&F::categories>},
    {"missingSources", core::json_field<&F::missing_sources>},
    {"failedSources", core::json_field<&F::failed_sources>},
};
}  // namespace

Json fusion_status_json(const FusionIndexStatus& s) { return core::json_object(s, kStatusFields); }

// The counts and lists come from the member initialisers; the status text is taken unchecked.
FusionIndexStatus empty_fusion_status(std::string_view status) {
    FusionIndexStatus out;
    out.status = std::string(status);
    return out;
}

// The checks stop at the first failure and return its text. An empty source list passes.
Status check_fusion_sources(std::string_view index_name, const std::vector<core::IndexSource>& sources) {
    if (!storage::is_index_db_name(index_name)) return fail("Invalid index name rejected");
    if (sources.size() > 16) return fail("Fusion index: too many sources");
    // Cuts a 7-character prefix and the final ".db", so a 20-character name leaves 10 characters.
    // The name check above must come first, because on a shorter name the subtraction could wrap
    // or substr throw.
    const std::string_view account = index_name.substr(7, index_name.size() - 7 - 3);
    for (const auto& source : sources) {
        if (!storage::is_source_db_name(source.file)) return fail(storage::invalid_db_name_text(source.file));
        // Account "a1" with id "s2" allows only "zoqcat_a1_s2.db", which ties each file to both
        // the account and the id.
        const std::string expected = "zoqcat_" + std::string(account) + "_" + source.id + ".db";
        if (source.file != expected) return fail("Fusion index: a source file does not match its space or its id");
    }
    // Sorting brings equal ids together: b, a, b becomes a, b, b. Only the views are sorted, so
    // the sources keep their request order.
    std::vector<std::string_view> ids;
    for (const auto& source : sources) ids.push_back(source.id);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return fail("Fusion index: a source is listed twice");
    return {};
}

fs::path build_tmp_path(const fs::path& path) {
    fs::path out = path;
    // Appends to the file name itself, where /= would add a path component: "x.db" becomes
    // "x.db.build-tmp".
    out += ".build-tmp";
    return out;
}

void remove_db_and_companions(const fs::path& path) {
    // The main file goes last, so an interrupted removal doesn't leave a journal or WAL without
    // its database, which SQLite could pair with a new file of that name.
    for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
        fs::path file = path;
        file += suffix;
        if (storage::entry_exists(file)) (void)storage::delete_file(file);  // failures are nobody's business here
    }
}

bool column_exists(sqlite3* db, std::string_view table, std::string_view column) {
    // The column stays unquoted, since SQLite may take an unknown double-quoted name for a string
    // literal and compile it anyway.
    const std::string sql = "SELECT " + std::string(column) + " FROM " + std::string(table) + " LIMIT 0";
    // Compiling is the whole test and no row is read. A missing table, or any other prepare error,
    // also gives false.
    return storage::Statement::prepare(db, sql).ok();
}

// The result is SQL text to place in a SELECT list, so column positions stay the same whether or
// not the source has the column.
std::string column_or_null(sqlite3* db, std::string_view table, std::string_view column) {
    return column_exists(db, table, column) ? std::string(column) : std::string("NULL");
}

std::int64_t count_index_rows(sqlite3* db, std::string_view table) {
    const std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
    auto stmt = storage::Statement::prepare(db, sql);
    // A count of 0 can mean an empty table or a failed query.
    return stmt && stmt->step() == storage::Step::Row ? stmt->column_int64(0) : 0;
}

std::string fusion_error(std::string_view step, std::string_view error) {
    // The sanitiser sees the finished text, so the step name passes through it too.
    return core::sanitize_error_message("Fusion index (" + std::string(step) + "): " + std::string(error));
}

}  // namespace zoq::fusion
