// The relink of saved playback positions after a film list was replaced:
// each position whose stream id vanished moves to the film now carrying its
// TMDB id, in one transaction of its own on the catalogue connection.
#include "catalog/playback_relink.hpp"

#include <optional>
#include <string>

#include "storage/statement.hpp"

namespace zoq::catalog {

namespace {

// A statement, or an empty one when it cannot be prepared: each use checks,
// and a table or column that is missing only makes the relink shorter.
storage::Statement prepared(sqlite3* db, const char* sql) {
    auto st = storage::Statement::prepare(db, sql);
    return st ? std::move(st).value() : storage::Statement();
}

// Ready for the next run: reset, parameters NULL.
void rewind(storage::Statement& st) {
    st.reset();
    st.clear_bindings();
}

bool is_integer(const storage::Statement& s, int col) { return s.column_type(col) == storage::ColumnType::Integer; }

bool run_ok(sqlite3* db, const char* sql) { return storage::exec(db, sql).ok(); }

// Runs a prepared change with integer parameters (and an optional text at 3).
bool run_change(storage::Statement& st, std::int64_t a, std::int64_t b,
                const std::optional<std::string>* text = nullptr, bool with_b = true) {
    if (!st) return false;
    rewind(st);
    st.bind_int64(1, a);
    if (with_b) st.bind_int64(2, b);
    if (text) st.bind_text_or_null(3, *text);
    const bool done = st.step() == storage::Step::Done;
    rewind(st);
    return done;
}

}  // namespace

std::vector<ProgressRelink> relink_playback_progress(sqlite3* db) {
    struct Candidate {
        std::int64_t id, stream_id, tmdb_id, updated_at;
    };
    std::vector<Candidate> candidates;
    {
        storage::Statement q = prepared(db,
                               "SELECT id, stream_id, tmdb_id, updated_at FROM playback_progress\n"
                               "         WHERE content_type = 'movie' AND tmdb_id > 0 AND stream_id NOT IN (SELECT id FROM movies)");
        if (!q) return {};
        // The end, or an error that ends the list here.
        while (q.step() == storage::Step::Row) {
            if (!is_integer(q, 0) || !is_integer(q, 1) || !is_integer(q, 2) || !is_integer(q, 3)) continue;
            candidates.push_back({q.column_int64(0), q.column_int64(1), q.column_int64(2), q.column_int64(3)});
        }
    }
    if (candidates.empty()) return {};
    // IMMEDIATE: a deferred transaction that read first cannot wait for the
    // write lock (SQLite answers busy at once to avoid a deadlock), so a page
    // write at that moment would drop every move.
    if (!run_ok(db, "BEGIN IMMEDIATE")) return {};

    storage::Statement target_q = prepared(
        db, "SELECT id, container_extension FROM movies WHERE tmdb_id = ?1 ORDER BY sort_order DESC, id DESC LIMIT 1");
    storage::Statement occupant_q =
        prepared(db, "SELECT id, content_type, updated_at FROM playback_progress WHERE stream_id = ?1");
    storage::Statement update_st =
        prepared(db, "UPDATE playback_progress SET stream_id = ?2, container_extension = ?3 WHERE id = ?1");
    storage::Statement delete_st = prepared(db, "DELETE FROM playback_progress WHERE id = ?1");

    std::vector<ProgressRelink> moved;
    for (const Candidate& c : candidates) {
        if (!target_q) break;
        rewind(target_q);
        target_q.bind_int64(1, c.tmdb_id);
        if (target_q.step() != storage::Step::Row || !is_integer(target_q, 0)) {
            rewind(target_q);
            continue;
        }
        const std::int64_t target = target_q.column_int64(0);
        std::optional<std::string> extension;
        if (target_q.column_type(1) == storage::ColumnType::Text) extension = target_q.column_string(1);
        rewind(target_q);

        struct Occupant {
            std::int64_t id;
            std::string content_type;
            std::int64_t updated_at;
        };
        std::optional<Occupant> occupant;
        if (occupant_q) {
            rewind(occupant_q);
            occupant_q.bind_int64(1, target);
            if (occupant_q.step() == storage::Step::Row)
                occupant = Occupant{occupant_q.column_int64(0), occupant_q.column_string(1), occupant_q.column_int64(2)};
            rewind(occupant_q);
        }

        if (!occupant) {
            if (run_change(update_st, c.id, target, &extension)) moved.push_back({c.stream_id, target});
            continue;
        }
        if (occupant->content_type != "movie") continue;  // an episode holds that stream id
        if (occupant->updated_at >= c.updated_at) {
            // The position saved on the target is as new or newer: it stays.
            if (run_change(delete_st, c.id, 0, nullptr, false)) moved.push_back({c.stream_id, target});
            continue;
        }
        // The older position on the target gives way. The delete and the move
        // commit together or not at all, so a failing move loses nothing.
        if (!run_ok(db, "SAVEPOINT relink_move")) continue;
        const bool deleted = run_change(delete_st, occupant->id, 0, nullptr, false);
        const bool updated = deleted && run_change(update_st, c.id, target, &extension);
        if (updated) {
            run_ok(db, "RELEASE relink_move");
            moved.push_back({c.stream_id, target});
        } else {
            run_ok(db, "ROLLBACK TO relink_move");
            run_ok(db, "RELEASE relink_move");
        }
    }
    if (!run_ok(db, "COMMIT")) {
        run_ok(db, "ROLLBACK");
        return {};
    }
    return moved;
}

}  // namespace zoq::catalog
