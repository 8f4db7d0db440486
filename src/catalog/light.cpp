// The light catalogue: the whole catalogue of one database in a column form,
// icons split into shared prefixes and suffixes. Writes no log lines. The
// reply is written as JSON text directly, keys in the order the page reads
// them, each list's columns while its rows are read (no row is kept), and
// pure ASCII (the bridge then sends it as it is, see shell/bridge.cpp). The
// command load_light_catalog serves it from the blocking pool, its lists read
// by two threads (read_light_catalog).
#include "catalog/light.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "core/app.hpp"
#include "core/json_text.hpp"
#include "core/redact.hpp"
#include "core/task_pool.hpp"
#include "core/text.hpp"
#include "storage/db_files.hpp"
#include "storage/statement.hpp"

namespace zoq::catalog {

namespace {

core::Err read_failure(sqlite3* db) {
    return fail(core::sanitize_error_message(std::string("Lecture du catalogue impossible : ") + sqlite3_errmsg(db)));
}

Status prepare(sqlite3* db, const char* sql, storage::Statement& s) {
    auto prepared = storage::Statement::prepare(db, sql);
    if (!prepared) return read_failure(db);
    s = std::move(prepared).value();
    return {};
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// A text column's value as valid UTF-8: SQLite's own bytes, or a mended copy
// kept in fixed.
std::string_view text_of(const storage::Statement& st, int col, std::string& fixed) {
    const std::string_view t = st.column_text(col);
    if (core::is_valid_utf8(t)) return t;
    fixed = core::to_valid_utf8(t);
    return fixed;
}

// One value as JSON: NULL (and blobs) -> null, INTEGER -> integer, finite
// REAL -> number (else null), TEXT -> string.
void write_value(std::string& out, const storage::Statement& st, int col, std::string& fixed) {
    switch (st.column_type(col)) {
        case storage::ColumnType::Integer: append_int(out, st.column_int64(col)); break;
        case storage::ColumnType::Real: {
            const double d = st.column_double(col);
            out += std::isfinite(d) ? Json(d).dump() : "null";
            break;
        }
        case storage::ColumnType::Text: core::append_ascii_json_string(out, text_of(st, col, fixed)); break;
        default: out += "null"; break;
    }
}

// An icon address: a text column's value, else empty.
std::string_view icon_of(const storage::Statement& st, int col, std::string& fixed) {
    return st.column_type(col) == storage::ColumnType::Text ? text_of(st, col, fixed) : std::string_view();
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The icon prefixes (icon addresses up to their last '/') of one list, met
// while its rows are read: numbered in the order first met, with their uses
// and the smallest sort_order each is met at; and each row's number (-1: an
// icon without one).
struct ListPrefixes {
    struct Use {
        std::uint64_t uses = 0;
        std::int64_t position = INT64_MAX;
    };
    std::vector<std::string> texts;
    std::vector<Use> uses;
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> number;
    std::vector<std::int32_t> rows;

    // The icon's suffix, its prefix counted for the row (at: its sort_order).
    std::string_view add(std::string_view icon, std::int64_t at) {
        const auto slash = icon.rfind('/');
        if (icon.empty() || slash == std::string_view::npos) {
            rows.push_back(-1);
            return icon;
        }
        const std::string_view prefix = icon.substr(0, slash + 1);
        auto it = number.find(prefix);
        if (it == number.end()) {
            it = number.emplace(std::string(prefix), static_cast<std::int32_t>(texts.size())).first;
            texts.emplace_back(prefix);
            uses.emplace_back();
        }
        Use& u = uses[static_cast<std::size_t>(it->second)];
        ++u.uses;
        u.position = std::min(u.position, at);
        rows.push_back(it->second);
        return icon.substr(slash + 1);
    }
};

// One column of a list: the row's id (column 0, an integer or 0), its
// icon's prefix number (written once every list is read) or suffix, or the
// value of a source column.
struct Column {
    enum class Kind : std::uint8_t { Id, IconPrefix, IconSuffix, Value } kind;
    const char* key;
    int source = -1;
};

// A list's columns, each written as its array's elements while the rows are
// read, so that no row is kept.
struct ListText {
    std::vector<const char*> keys;
    std::vector<std::string> columns;
    std::size_t prefix_column = 0;  // the icon prefix numbers' column
    ListPrefixes prefixes;
};

// The rows a list is read for before its columns are given their room.
constexpr std::int64_t kSampleRows = 1024;

// Reads a list's rows (icon_col: the icon's column; the statement's last
// column is sort_order) into its columns.
Status read_list(sqlite3* db, storage::Statement& st, int icon_col, const std::vector<Column>& cols, ListText& out,
                 std::int64_t expected_rows = 0) {
    out.columns.assign(cols.size(), std::string());
    for (std::size_t k = 0; k < cols.size(); ++k) {
        out.keys.push_back(cols[k].key);
        if (cols[k].kind == Column::Kind::IconPrefix) out.prefix_column = k;
    }
    const int order_col = st.column_count() - 1;
    std::string fixed, fixed_icon;
    bool first = true;
    std::int64_t rows = 0;
    storage::Step step;
    while ((step = st.step()) == storage::Step::Row) {
        // With the number of rows to come known, each column is given its
        // room once from its first rows' sizes: grown by doubling, every
        // column's text would be copied several times, and with two threads
        // reading, the freed copies stay in the process's heaps at its peak.
        if (++rows == kSampleRows && expected_rows > kSampleRows)
            for (std::string& t : out.columns)
                t.reserve(t.size() + t.size() / 8 + t.size() * static_cast<std::size_t>(expected_rows) / kSampleRows);
        // A sort_order that is no integer (NULL in practice, which ORDER BY
        // puts first) counts as the smallest.
        const std::int64_t at =
            st.column_type(order_col) == storage::ColumnType::Integer ? st.column_int64(order_col) : INT64_MIN;
        const std::string_view suffix = out.prefixes.add(icon_of(st, icon_col, fixed_icon), at);
        for (std::size_t k = 0; k < cols.size(); ++k) {
            if (cols[k].kind == Column::Kind::IconPrefix) continue;
            std::string& t = out.columns[k];
            if (!first) t += ',';
            switch (cols[k].kind) {
                case Column::Kind::Id:
                    append_int(t, st.column_type(0) == storage::ColumnType::Integer ? st.column_int64(0) : 0);
                    break;
                case Column::Kind::IconSuffix: core::append_ascii_json_string(t, suffix); break;
                case Column::Kind::Value: write_value(t, st, cols[k].source, fixed); break;
                case Column::Kind::IconPrefix: break;
            }
        }
        first = false;
    }
    if (step != storage::Step::Done) return read_failure(db);
    return {};
}

// A list read for the reply, and its rank among the lists: the films' two
// parts share one.
struct RankedList {
    ListText* text;
    std::size_t rank;
};

// The prefixes of every list, most used first (ties in the order first met:
// films, then series, then live channels, each at the smallest sort_order it
// is met at in the first list that has it; then by text); and each list's
// prefix column written with their numbers. Lists come in their ranks' order.
std::vector<std::string> number_prefixes(const std::vector<RankedList>& lists) {
    struct Use {
        std::uint64_t uses = 0;
        std::size_t list = 0;
        std::int64_t position = INT64_MAX;
        const std::string* text = nullptr;
        std::int32_t number = -1;
    };
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<Use> all;
    std::vector<std::vector<std::size_t>> of_list(lists.size());  // each list's numbers into all
    for (std::size_t l = 0; l < lists.size(); ++l) {
        const ListPrefixes& p = lists[l].text->prefixes;
        const std::size_t rank = lists[l].rank;
        for (std::size_t k = 0; k < p.texts.size(); ++k) {
            auto [it, added] = index.try_emplace(p.texts[k], all.size());
            if (added) all.push_back({0, rank, INT64_MAX, &p.texts[k], -1});
            Use& u = all[it->second];
            u.uses += p.uses[k].uses;
            if (u.list == rank) u.position = std::min(u.position, p.uses[k].position);
            of_list[l].push_back(it->second);
        }
    }
    std::vector<Use*> order;
    order.reserve(all.size());
    for (Use& u : all) order.push_back(&u);
    std::sort(order.begin(), order.end(), [](const Use* a, const Use* b) {
        if (a->uses != b->uses) return a->uses > b->uses;
        if (a->list != b->list) return a->list < b->list;
        if (a->position != b->position) return a->position < b->position;
        return *a->text < *b->text;
    });
    std::vector<std::string> texts;
    texts.reserve(order.size());
    for (Use* u : order) {
        u->number = static_cast<std::int32_t>(texts.size());
        texts.push_back(*u->text);
    }
    for (std::size_t l = 0; l < lists.size(); ++l) {
        ListText& list = *lists[l].text;
        std::string& t = list.columns[list.prefix_column];
        const std::vector<std::int32_t>& rows = list.prefixes.rows;
        t.reserve(rows.size() * 3);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r) t += ',';
            append_int(t, rows[r] < 0 ? -1 : all[of_list[l][static_cast<std::size_t>(rows[r])]].number);
        }
    }
    return texts;
}

std::size_t text_size(const ListText& l) {
    std::size_t n = 2;
    for (std::size_t k = 0; k < l.keys.size(); ++k) n += std::strlen(l.keys[k]) + 6 + l.columns[k].size();
    return n;
}

// Moves a list's object of column arrays onto out, freeing each column as
// it goes, so the text exists about once; a later part's column follows l's.
void put_list(std::vector<std::uint8_t>& out, ListText& l, ListText* later = nullptr) {
    std::string head;
    out.push_back('{');
    for (std::size_t k = 0; k < l.keys.size(); ++k) {
        head.clear();
        if (k) head += ',';
        core::append_ascii_json_string(head, l.keys[k]);
        head += ":[";
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), l.columns[k].begin(), l.columns[k].end());
        std::string().swap(l.columns[k]);
        if (later && !later->columns[k].empty()) {
            if (out.back() != '[') out.push_back(',');
            out.insert(out.end(), later->columns[k].begin(), later->columns[k].end());
            std::string().swap(later->columns[k]);
        }
        out.push_back(']');
    }
    out.push_back('}');
}

// The categories as [[id, name, type], ...].
Status read_categories(sqlite3* db, storage::Statement& cats, std::string& out) {
    std::string fixed;
    storage::Step step;
    bool first = true;
    out += '[';
    while ((step = cats.step()) == storage::Step::Row) {
        if (!first) out += ',';
        first = false;
        out += '[';
        write_value(out, cats, 0, fixed);
        out += ',';
        write_value(out, cats, 1, fixed);
        out += ',';
        write_value(out, cats, 2, fixed);
        out += ']';
    }
    if (step != storage::Step::Done) return read_failure(db);
    out += ']';
    return {};
}

// A read-only connection to a catalogue file, closed with it.
struct Connection {
    sqlite3* db = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (db) sqlite3_close(db);
    }
};

Status open_catalog(const std::filesystem::path& path, Connection& c) {
    const int rc = sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return fail(core::sanitize_error_message("Ouverture de la base impossible : " +
                                                 std::string(c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc))));
    if (sqlite3_busy_timeout(c.db, 2000) != SQLITE_OK)
        return fail(
            core::sanitize_error_message(std::string("Ouverture de la base impossible : ") + sqlite3_errmsg(c.db)));
    return {};
}

using K = Column::Kind;

const std::vector<Column> kMovieListColumns = {{K::Id, "id"},
                                               {K::Value, "name", 2},
                                               {K::IconPrefix, "iconPrefixId"},
                                               {K::IconSuffix, "iconSuffix"},
                                               {K::Value, "tmdbId", 1},
                                               {K::Value, "categoryId", 4},
                                               {K::Value, "added", 5},
                                               {K::Value, "containerExtension", 6}};
const std::vector<Column> kSeriesListColumns = {{K::Id, "id"},
                                                {K::Value, "name", 2},
                                                {K::IconPrefix, "iconPrefixId"},
                                                {K::IconSuffix, "iconSuffix"},
                                                {K::Value, "tmdbId", 1},
                                                {K::Value, "categoryId", 4},
                                                {K::Value, "added", 5}};
const std::vector<Column> kLiveListColumns = {{K::Id, "id"},
                                              {K::Value, "name", 1},
                                              {K::IconPrefix, "iconPrefixId"},
                                              {K::IconSuffix, "iconSuffix"},
                                              {K::Value, "categoryId", 3},
                                              {K::Value, "epgChannelId", 4},
                                              {K::Value, "matchedEpgId", 5},
                                              {K::Value, "matchMethod", 6}};

// The films' count. They are split between the two threads at the
// sort_order of two thirds of it (the second thread also reads the series and
// live channels, a fifth of the rows). Any value splits them exactly (the
// first part: NULL and every value below it); this one balances the threads
// when the values are the films' list positions from 0, as ingestion and
// refresh write them, without reading every row to find out.
Result<std::int64_t> films_count(sqlite3* db, storage::Statement& count) {
    if (count.step() != storage::Step::Row) return read_failure(db);
    const std::int64_t n = count.column_int64(0);
    count.reset();
    return n;
}

// A number that changes whenever another connection (or process) commits to
// the file.
Result<std::int64_t> data_version(sqlite3* db) {
    storage::Statement st;
    ZOQ_TRY(prepare(db, "PRAGMA data_version", st));
    if (st.step() != storage::Step::Row) return read_failure(db);
    return st.column_int64(0);
}

Result<std::vector<std::uint8_t>> read_light_catalog(const std::filesystem::path& path) {
    // Read by two threads, each on a connection of its own: this one the
    // films below a sort_order, the second one the series, the live channels,
    // the categories and then the rest of the films. Each list's icon
    // prefixes are counted while it is read; their numbers are written once
    // both threads are done.
    Connection films_db, others_db;
    ZOQ_TRY(open_catalog(path, films_db));
    ZOQ_TRY(open_catalog(path, others_db));
    // Prepared before anything is read, in this order, so that a catalogue
    // missing a table or a column names it as it always did.
    storage::Statement movies, series, live, cats, count, later_movies;
    constexpr const char* kMovies =
        "SELECT id, tmdb_id, name, icon, category_id, added, container_extension, sort_order FROM movies ";
    ZOQ_TRY(
        prepare(films_db.db,
                (std::string(kMovies) + "WHERE sort_order < ?1 OR sort_order IS NULL ORDER BY sort_order ASC").c_str(),
                movies));
    ZOQ_TRY(prepare(
        others_db.db,
        "SELECT id, tmdb_id, name, icon, category_id, added, sort_order FROM series ORDER BY sort_order ASC", series));
    ZOQ_TRY(prepare(others_db.db,
                    "SELECT id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method, sort_order FROM "
                    "live ORDER BY sort_order ASC",
                    live));
    ZOQ_TRY(prepare(others_db.db, "SELECT id, name, type FROM categories ORDER BY sort_order ASC", cats));
    ZOQ_TRY(prepare(films_db.db, "SELECT count(*) FROM movies", count));
    ZOQ_TRY(prepare(others_db.db, (std::string(kMovies) + "WHERE sort_order >= ?1 ORDER BY sort_order ASC").c_str(),
                    later_movies));

    // The two parts of the films are read in two transactions: a commit of
    // another connection between their starts (a refresh writing the file,
    // say) could move a film from one part to the other. The films are then
    // read again in one query.
    Result<std::int64_t> version = data_version(films_db.db);
    if (!version) return version.err();

    ListText m, later_m, s, l;
    std::string categories;
    Status films_read, others_read;
    std::exception_ptr others_thrown;
    {
        // The films' count and the sort_order they are split at.
        std::future<std::pair<std::int64_t, std::int64_t>> split_at;
        std::jthread others;
        // Destroyed first: the second thread, still waiting for the split
        // when this one fails, then ends with a broken promise.
        std::promise<std::pair<std::int64_t, std::int64_t>> split;
        split_at = split.get_future();
        others = std::jthread([&] {
            try {
                others_read = read_list(others_db.db, series, 3, kSeriesListColumns, s);
                if (others_read) others_read = read_list(others_db.db, live, 2, kLiveListColumns, l);
                if (others_read) others_read = read_categories(others_db.db, cats, categories);
                if (others_read) {
                    const auto [films, at] = split_at.get();
                    later_movies.bind_int64(1, at);
                    others_read = read_list(others_db.db, later_movies, 3, kMovieListColumns, later_m, films - at);
                }
            } catch (...) {
                others_thrown = std::current_exception();
            }
        });
        Result<std::int64_t> films = films_count(films_db.db, count);
        if (films) {
            const std::int64_t at = *films * 2 / 3;
            split.set_value({*films, at});
            movies.bind_int64(1, at);
            films_read = read_list(films_db.db, movies, 3, kMovieListColumns, m, at);
        } else {
            films_read = films.err();
        }
    }
    ZOQ_TRY(std::move(films_read));
    if (others_thrown) std::rethrow_exception(others_thrown);
    ZOQ_TRY(std::move(others_read));
    Result<std::int64_t> version_after = data_version(films_db.db);
    if (!version_after) return version_after.err();
    ListText* films_later = nullptr;
    if (*version_after == *version) {
        films_later = &later_m;
    } else {
        storage::Statement all_movies;
        ZOQ_TRY(prepare(films_db.db, (std::string(kMovies) + "ORDER BY sort_order ASC").c_str(), all_movies));
        m = ListText();
        ZOQ_TRY(read_list(films_db.db, all_movies, 3, kMovieListColumns, m));
    }
    std::vector<RankedList> lists = {{&m, 0}};
    if (films_later) lists.push_back({films_later, 0});
    lists.push_back({&s, 1});
    lists.push_back({&l, 2});
    const std::vector<std::string> prefixes = number_prefixes(lists);

    std::string head = "{\"iconPrefixes\":[";
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        if (i) head += ',';
        core::append_ascii_json_string(head, prefixes[i]);
    }
    head += "],\"movies\":";
    const std::string_view series_key = ",\"series\":", live_key = ",\"live\":", categories_key = ",\"categories\":";

    std::vector<std::uint8_t> out;
    const std::size_t films_size = text_size(m) + (films_later ? text_size(*films_later) : 0);
    core::reserve_reply_bytes(out, head.size() + films_size + text_size(s) + text_size(l) + categories.size() + 64);
    out.insert(out.end(), head.begin(), head.end());
    put_list(out, m, films_later);
    out.insert(out.end(), series_key.begin(), series_key.end());
    put_list(out, s);
    out.insert(out.end(), live_key.begin(), live_key.end());
    put_list(out, l);
    out.insert(out.end(), categories_key.begin(), categories_key.end());
    out.insert(out.end(), categories.begin(), categories.end());
    out.push_back('}');
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> load_light_catalog_blocking(const std::filesystem::path& path) {
    storage::HeldFileLease lease(path);
    return read_light_catalog(path);
}

namespace {

Reply load_light_catalog(Call& call) {
    const std::string name = call.text("dbName");
    if (auto v = storage::validate_db_name(name); !v) return v.err();
    auto folder = core::app_config_dir();
    if (!folder) return fail(core::sanitize_error_message("Dossier des données introuvable : " + folder.error()));
    const std::filesystem::path path = *folder / name;
    Result<std::vector<std::uint8_t>> out = fail("");
    try {
        out = core::rt::run_blocking([&] { return load_light_catalog_blocking(path); });
    } catch (const std::exception& e) {
        return fail(std::string("Lecture du catalogue interrompue : ") + e.what());
    } catch (...) {
        return fail("Lecture du catalogue interrompue : unknown failure");
    }
    if (!out) return out.err();
    return core::encoded_reply(std::move(out).value());
}

}  // namespace

const CommandTable& catalog_commands() {
    static const CommandTable table = {
        {"load_light_catalog", {{"dbName", ArgType::Text}}, Runs::Task, load_light_catalog},
    };
    return table;
}

}  // namespace zoq::catalog
