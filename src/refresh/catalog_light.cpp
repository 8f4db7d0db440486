// The light catalogue: the whole catalogue of one database in a
// column form, icons split into shared prefixes and suffixes. Writes no log
// lines. The reply is written as JSON text directly (keys in the order the page reads them).
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "refresh/catalog_refresh.hpp"
#include "storage/db_files.hpp"

namespace zoq::refresh {

namespace {

// One converted value (sqlite_value_to_json): null, integer, real, text.
struct Val {
    // Tells which one of the fields below holds the value; the others keep their defaults.
    enum class T : std::uint8_t { Null, Int, Real, Text } t = T::Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
};

// Copies one column of the current row. NULL, blobs and non-finite reals all come out as Null.
Val value_of(sqlite3_stmt* st, int col) {
    Val v;
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER:
            v.t = Val::T::Int;
            v.i = sqlite3_column_int64(st, col);
            break;
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(st, col);
            // JSON has no infinity or NaN, so such a value stays Null.
            if (std::isfinite(d)) {
                v.t = Val::T::Real;
                v.d = d;
            }
            break;
        }
        case SQLITE_TEXT: {
            // The length comes from SQLite rather than from a terminator, so text with an embedded
            // zero byte is kept whole. The view is valid only until the statement moves on, hence
            // the copy into v.s.
            std::string_view t(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                               static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
            v.t = Val::T::Text;
            v.s = is_valid_utf8(t) ? std::string(t) : to_valid_utf8(t);
            break;
        }
        default: break;
    }
    return v;
}

// Reals go through the JSON library for their number format, and text through append_json_string,
// which adds the quotes and escapes.
void write_val(std::string& out, const Val& v) {
    switch (v.t) {
        case Val::T::Null: out += "null"; break;
        case Val::T::Int: out += std::to_string(v.i); break;
        case Val::T::Real: out += Json(v.d).dump(); break;
        case Val::T::Text: append_json_string(out, v.s); break;
    }
}

using Rows = std::vector<std::vector<Val>>;

// Appends every row of the query to rows. cols must match the number of columns selected, because
// callers index the rows by fixed position.
Status read_rows(sqlite3* db, const char* sql, int cols, Rows& rows) {
    sqlite3_stmt* s = nullptr;
    // The message is copied before the finalize, as a later SQLite call may replace it. After a
    // failed prepare s is null, and finalizing null does nothing.
    auto failure = [&] {
        std::string t = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return fail(sanitize_error_message("Lecture du catalogue impossible : " + t));
    };
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return failure();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::vector<Val> row;
        row.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(value_of(s, c));
        rows.push_back(std::move(row));
    }
    // The loop also stops on an error such as a busy or damaged database. Without this test a
    // partial catalogue would pass for a complete one.
    if (rc != SQLITE_DONE) return failure();
    sqlite3_finalize(s);
    return {};
}

// A prefix's position in list is the number the page receives, and number is the reverse lookup;
// the two must stay in step.
struct Prefixes {
    std::vector<std::string> list;
    std::unordered_map<std::string, std::int32_t> number;
};

// Counts each icon's text up to and including its last slash: "x/a/1.png" and "x/a/2.png" give
// "x/a/" with two uses. Icons that are empty, not text or without a slash add nothing. All the
// rows must have their icon in the same column.
Prefixes build_icon_prefixes(const Rows& movies, const Rows& series, const Rows& live, int icon_col) {
    std::unordered_map<std::string, std::pair<std::uint64_t, std::size_t>> counts;  // prefix -> (uses, first seen)
    std::vector<std::string> order;
    for (const Rows* rows : {&movies, &series, &live})
        for (const auto& r : *rows) {
            const Val& v = r[static_cast<std::size_t>(icon_col)];
            if (v.t != Val::T::Text || v.s.empty()) continue;
            const auto slash = v.s.rfind('/');
            if (slash == std::string::npos) continue;
            std::string prefix = v.s.substr(0, slash + 1);
            auto it = counts.find(prefix);
            if (it == counts.end()) {
                counts.emplace(prefix, std::make_pair(1u, order.size()));
                order.push_back(std::move(prefix));
            } else {
                ++it->second.first;
            }
        }
    // The most used prefixes get the smallest numbers, which are repeated on each row and so keep
    // the reply short. The stable sort leaves equal counts in first-seen order, so the same
    // catalogue gives the same numbering.
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& a, const std::string& b) { return counts[a].first > counts[b].first; });
    Prefixes p;
    p.list = std::move(order);
    for (std::size_t i = 0; i < p.list.size(); ++i) p.number[p.list[i]] = static_cast<std::int32_t>(i);
    return p;
}

// Prefix and suffix joined give back the icon: with "x/a/" numbered 0, "x/a/1.png" becomes {0,
// "1.png"}. Number -1 means no prefix, and the suffix is then the whole icon, possibly empty. The
// suffix is a view into icon, which must outlive it.
std::pair<std::int32_t, std::string_view> split_icon_url(std::string_view icon, const Prefixes& p) {
    if (icon.empty()) return {-1, {}};
    const auto slash = icon.rfind('/');
    if (slash == std::string_view::npos) return {-1, icon};
    auto it = p.number.find(std::string(icon.substr(0, slash + 1)));
    if (it == p.number.end()) return {-1, icon};
    return {it->second, icon.substr(slash + 1)};
}

// One object of column arrays. cols: (key, source column or -1 for the id, -2
// prefix id, -3 suffix).
void write_columns(std::string& out, const Rows& rows, const Prefixes& p, int icon_col,
                   const std::vector<std::pair<const char*, int>>& cols) {
    out += '{';
    bool first_key = true;
    // Each key gets an array with one element per row, in row order, so index i means the same
    // item in every array. No branch may skip a row, or the columns would shift against each
    // other.
    for (const auto& [key, col] : cols) {
        if (!first_key) out += ',';
        first_key = false;
        append_json_string(out, key);
        out += ":[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) out += ',';
            const auto& r = rows[i];
            if (col == -1) {
                // The id is always written as a number: one that is not stored as an integer
                // becomes 0.
                out += std::to_string(r[0].t == Val::T::Int ? r[0].i : 0);
            } else if (col == -2 || col == -3) {
                const Val& icon = r[static_cast<std::size_t>(icon_col)];
                // An icon that is not text is treated as empty and gives -1 and "".
                auto [num, suffix] = split_icon_url(icon.t == Val::T::Text ? std::string_view(icon.s) : std::string_view(), p);
                if (col == -2) out += std::to_string(num);
                else append_json_string(out, suffix);
            } else {
                write_val(out, r[static_cast<std::size_t>(col)]);
            }
        }
        out += ']';
    }
    out += '}';
}

// Reads the four tables first, since the prefixes must be counted over all films, series and
// channels before any icon can be split. The column numbers passed further down follow the order
// of these SELECT lists, so the two must change together.
Result<std::string> read_light_catalog(sqlite3* db) {
    Rows movies, series, live, cats;
    ZOQ_TRY(read_rows(db,
                      "SELECT id, tmdb_id, name, icon, category_id, added, container_extension FROM movies ORDER BY "
                      "sort_order ASC",
                      7, movies));
    ZOQ_TRY(read_rows(db, "SELECT id, tmdb_id, name, icon, category_id, added FROM series ORDER BY sort_order ASC", 6,
                      series));
    ZOQ_TRY(read_rows(db,
                      "SELECT id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method FROM live ORDER "
                      "BY sort_order ASC",
                      7, live));
    ZOQ_TRY(read_rows(db, "SELECT id, name, type FROM categories ORDER BY sort_order ASC", 3, cats));
    // Icons: column 3 of films and series, 2 of live channels; move the live
    // icon into column 3's place for the prefix count by a view.
    Rows live_icons;
    live_icons.reserve(live.size());
    // The three Null values are only padding to bring the icon to index 3. These rows serve the
    // count alone; the channels themselves are written from live.
    for (const auto& r : live) live_icons.push_back({Val{}, Val{}, Val{}, r[2]});
    Prefixes p = build_icon_prefixes(movies, series, live_icons, 3);
    live_icons.clear();
    live_icons.shrink_to_fit();

    std::string out;
    // A starting capacity to limit reallocations, not a bound: 10,000 rows reserve 1,204,096
    // bytes, and the text grows past that if needed.
    out.reserve((movies.size() + series.size() + live.size()) * 120 + 4096);
    out += "{\"iconPrefixes\":[";
    for (std::size_t i = 0; i < p.list.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, p.list[i]);
    }
    out += "],\"movies\":";
    write_columns(out, movies, p, 3,
                  {{"id", -1}, {"name", 2}, {"iconPrefixId", -2}, {"iconSuffix", -3}, {"tmdbId", 1},
                   {"categoryId", 4}, {"added", 5}, {"containerExtension", 6}});
    // Releases the films' text before the reply grows further. The prefixes are copies held in p,
    // so they remain valid.
    movies.clear();
    out += ",\"series\":";
    write_columns(out, series, p, 3,
                  {{"id", -1}, {"name", 2}, {"iconPrefixId", -2}, {"iconSuffix", -3}, {"tmdbId", 1},
                   {"categoryId", 4}, {"added", 5}});
    out += ",\"live\":";
    // Here the icon is at index 2, its place in the live query, not at 3 as in the padded rows.
    write_columns(out, live, p, 2,
                  {{"id", -1}, {"name", 1}, {"iconPrefixId", -2}, {"iconSuffix", -3}, {"categoryId", 3},
                   {"epgChannelId", 4}, {"matchedEpgId", 5}, {"matchMethod", 6}});
    // Categories are written by row, not by column: each is an array of id, name and type without
    // keys, so their order carries the meaning.
    out += ",\"categories\":[";
    for (std::size_t i = 0; i < cats.size(); ++i) {
        if (i) out += ',';
        out += '[';
        write_val(out, cats[i][0]);
        out += ',';
        write_val(out, cats[i][1]);
        out += ',';
        write_val(out, cats[i][2]);
        out += ']';
    }
    out += "]}";
    return out;
}

}  // namespace

// Blocks on file reads and on database locks, so it must run where waiting is allowed. The
// connection is opened, used and closed within this call.
Result<std::string> load_light_catalog_blocking(const fs::path& path) {
    sqlite3* db = nullptr;
    // Declared before the open and destroyed on return, so the lease covers the connection's whole
    // life on each path, errors included.
    HeldFileLease lease(path);
    // NOMUTEX turns off SQLite's own locking of the connection, which is acceptable because db
    // stays within this call and its single thread.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually provides a handle even when the open fails; it carries the detailed
        // message and must still be closed. Without one, only the text for the code is available.
        std::string t = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close(db);
        return fail(sanitize_error_message("Ouverture de la base impossible : " + t));
    }
    // A read that meets a lock held by a writer retries for up to 2 seconds before failing as
    // busy.
    if (sqlite3_busy_timeout(db, 2000) != SQLITE_OK) {
        std::string t = sqlite3_errmsg(db);
        sqlite3_close(db);
        return fail(sanitize_error_message("Ouverture de la base impossible : " + t));
    }
    auto out = read_light_catalog(db);
    // Reached on success and on failure alike. read_rows has finalized its statements by then,
    // which sqlite3_close needs to succeed.
    sqlite3_close(db);
    return out;
}

}  // namespace zoq::refresh
