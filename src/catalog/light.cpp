// The light catalogue: the whole catalogue of one database in a column form,
// icons split into shared prefixes and suffixes. Writes no log lines. The
// reply is written as JSON text directly, keys in the order the page reads
// them, each list's columns while its rows are read (no row is kept), and
// pure ASCII (the bridge then sends it as it is, see shell/bridge.cpp). The
// command load_light_catalog serves it from the blocking pool.
#include "catalog/light.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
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

// Icon addresses split at their last '/': the shared prefixes, most used
// first (ties in the order first met, films, then series, then live
// channels, each in its list order), and their numbers.
struct Prefixes {
    std::vector<std::string> list;
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> number;
};

struct PrefixUse {
    std::uint64_t uses = 0;
    std::size_t list = 0;              // the list it is first met in
    std::int64_t position = INT64_MAX;  // the smallest sort_order it is met at there
};

// Counts the prefixes of the lists' icons; each statement reads
// (sort_order, icon) rows.
Status count_prefixes(sqlite3* db, const std::vector<storage::Statement*>& icons, Prefixes& p) {
    std::unordered_map<std::string, PrefixUse, TextHash, std::equal_to<>> uses;
    std::string fixed;
    for (std::size_t list = 0; list < icons.size(); ++list) {
        storage::Statement& st = *icons[list];
        storage::Step step;
        while ((step = st.step()) == storage::Step::Row) {
            const std::string_view icon = icon_of(st, 1, fixed);
            const auto slash = icon.rfind('/');
            if (icon.empty() || slash == std::string_view::npos) continue;
            // A sort_order that is no integer (NULL in practice, which
            // ORDER BY puts first) counts as the smallest.
            const std::int64_t at = st.column_type(0) == storage::ColumnType::Integer ? st.column_int64(0) : INT64_MIN;
            const std::string_view prefix = icon.substr(0, slash + 1);
            auto it = uses.find(prefix);
            if (it == uses.end()) it = uses.emplace(std::string(prefix), PrefixUse{0, list, at}).first;
            PrefixUse& u = it->second;
            ++u.uses;
            if (u.list == list && at < u.position) u.position = at;
        }
        if (step != storage::Step::Done) return read_failure(db);
    }
    std::vector<std::pair<const std::string*, const PrefixUse*>> order;
    order.reserve(uses.size());
    for (const auto& [prefix, use] : uses) order.emplace_back(&prefix, &use);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.second->uses != b.second->uses) return a.second->uses > b.second->uses;
        if (a.second->list != b.second->list) return a.second->list < b.second->list;
        if (a.second->position != b.second->position) return a.second->position < b.second->position;
        return *a.first < *b.first;
    });
    for (const auto& [prefix, use] : order) {
        p.number.emplace(*prefix, static_cast<std::int32_t>(p.list.size()));
        p.list.push_back(*prefix);
    }
    return {};
}

std::pair<std::int32_t, std::string_view> split_icon_url(std::string_view icon, const Prefixes& p) {
    if (icon.empty()) return {-1, {}};
    const auto slash = icon.rfind('/');
    if (slash == std::string_view::npos) return {-1, icon};
    auto it = p.number.find(icon.substr(0, slash + 1));
    if (it == p.number.end()) return {-1, icon};
    return {it->second, icon.substr(slash + 1)};
}

// One column of a list: the row's id (column 0, an integer or 0), its
// icon's prefix number or suffix, or the value of a source column.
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
};

Status read_list(sqlite3* db, storage::Statement& st, int icon_col, const Prefixes& p, const std::vector<Column>& cols,
                 ListText& out) {
    out.columns.assign(cols.size(), std::string());
    for (const Column& c : cols) out.keys.push_back(c.key);
    std::string fixed, fixed_icon;
    bool first = true;
    storage::Step step;
    while ((step = st.step()) == storage::Step::Row) {
        const auto [number, suffix] = split_icon_url(icon_of(st, icon_col, fixed_icon), p);
        for (std::size_t k = 0; k < cols.size(); ++k) {
            std::string& t = out.columns[k];
            if (!first) t += ',';
            switch (cols[k].kind) {
                case Column::Kind::Id:
                    append_int(t, st.column_type(0) == storage::ColumnType::Integer ? st.column_int64(0) : 0);
                    break;
                case Column::Kind::IconPrefix: append_int(t, number); break;
                case Column::Kind::IconSuffix: core::append_ascii_json_string(t, suffix); break;
                case Column::Kind::Value: write_value(t, st, cols[k].source, fixed); break;
            }
        }
        first = false;
    }
    if (step != storage::Step::Done) return read_failure(db);
    return {};
}

std::size_t text_size(const ListText& l) {
    std::size_t n = 2;
    for (std::size_t k = 0; k < l.keys.size(); ++k) n += std::strlen(l.keys[k]) + 6 + l.columns[k].size();
    return n;
}

// Moves a list's object of column arrays onto out, freeing each column as
// it goes, so the text exists about once.
void put_list(std::vector<std::uint8_t>& out, ListText& l) {
    std::string head;
    out.push_back('{');
    for (std::size_t k = 0; k < l.keys.size(); ++k) {
        head.clear();
        if (k) head += ',';
        core::append_ascii_json_string(head, l.keys[k]);
        head += ":[";
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), l.columns[k].begin(), l.columns[k].end());
        out.push_back(']');
        std::string().swap(l.columns[k]);
    }
    out.push_back('}');
}

using K = Column::Kind;

Result<std::vector<std::uint8_t>> read_light_catalog(sqlite3* db) {
    // Prepared before anything is read, in this order, so that a catalogue
    // missing a table or a column names it as it always did.
    storage::Statement movies, series, live, cats, movie_icons, series_icons, live_icons;
    ZOQ_TRY(prepare(db,
                    "SELECT id, tmdb_id, name, icon, category_id, added, container_extension FROM movies ORDER BY "
                    "sort_order ASC",
                    movies));
    ZOQ_TRY(prepare(db, "SELECT id, tmdb_id, name, icon, category_id, added FROM series ORDER BY sort_order ASC",
                    series));
    ZOQ_TRY(prepare(db,
                    "SELECT id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method FROM live ORDER "
                    "BY sort_order ASC",
                    live));
    ZOQ_TRY(prepare(db, "SELECT id, name, type FROM categories ORDER BY sort_order ASC", cats));
    // The prefixes are counted first, in a pass that needs no sorting, so
    // that the lists are then written as they are read.
    ZOQ_TRY(prepare(db, "SELECT sort_order, icon FROM movies", movie_icons));
    ZOQ_TRY(prepare(db, "SELECT sort_order, icon FROM series", series_icons));
    ZOQ_TRY(prepare(db, "SELECT sort_order, icon FROM live", live_icons));
    Prefixes p;
    ZOQ_TRY(count_prefixes(db, {&movie_icons, &series_icons, &live_icons}, p));

    ListText m, s, l;
    ZOQ_TRY(read_list(db, movies, 3, p,
                      {{K::Id, "id"}, {K::Value, "name", 2}, {K::IconPrefix, "iconPrefixId"},
                       {K::IconSuffix, "iconSuffix"}, {K::Value, "tmdbId", 1}, {K::Value, "categoryId", 4},
                       {K::Value, "added", 5}, {K::Value, "containerExtension", 6}},
                      m));
    ZOQ_TRY(read_list(db, series, 3, p,
                      {{K::Id, "id"}, {K::Value, "name", 2}, {K::IconPrefix, "iconPrefixId"},
                       {K::IconSuffix, "iconSuffix"}, {K::Value, "tmdbId", 1}, {K::Value, "categoryId", 4},
                       {K::Value, "added", 5}},
                      s));
    ZOQ_TRY(read_list(db, live, 2, p,
                      {{K::Id, "id"}, {K::Value, "name", 1}, {K::IconPrefix, "iconPrefixId"},
                       {K::IconSuffix, "iconSuffix"}, {K::Value, "categoryId", 3}, {K::Value, "epgChannelId", 4},
                       {K::Value, "matchedEpgId", 5}, {K::Value, "matchMethod", 6}},
                      l));

    std::string head = "{\"iconPrefixes\":[";
    for (std::size_t i = 0; i < p.list.size(); ++i) {
        if (i) head += ',';
        core::append_ascii_json_string(head, p.list[i]);
    }
    head += "],\"movies\":";
    std::string tail = ",\"categories\":[";
    std::string fixed;
    storage::Step step;
    bool first = true;
    while ((step = cats.step()) == storage::Step::Row) {
        if (!first) tail += ',';
        first = false;
        tail += '[';
        write_value(tail, cats, 0, fixed);
        tail += ',';
        write_value(tail, cats, 1, fixed);
        tail += ',';
        write_value(tail, cats, 2, fixed);
        tail += ']';
    }
    if (step != storage::Step::Done) return read_failure(db);
    tail += "]}";

    std::vector<std::uint8_t> out;
    core::reserve_reply_bytes(out, head.size() + text_size(m) + text_size(s) + text_size(l) + tail.size() + 32);
    out.insert(out.end(), head.begin(), head.end());
    put_list(out, m);
    const std::string_view series_key = ",\"series\":", live_key = ",\"live\":";
    out.insert(out.end(), series_key.begin(), series_key.end());
    put_list(out, s);
    out.insert(out.end(), live_key.begin(), live_key.end());
    put_list(out, l);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> load_light_catalog_blocking(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    storage::HeldFileLease lease(path);
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string t = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close(db);
        return fail(core::sanitize_error_message("Ouverture de la base impossible : " + t));
    }
    if (sqlite3_busy_timeout(db, 2000) != SQLITE_OK) {
        std::string t = sqlite3_errmsg(db);
        sqlite3_close(db);
        return fail(core::sanitize_error_message("Ouverture de la base impossible : " + t));
    }
    auto out = read_light_catalog(db);
    sqlite3_close(db);
    return out;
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
