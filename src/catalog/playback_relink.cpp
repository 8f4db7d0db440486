// The relink of saved playback positions after a film list was replaced:
// each position whose stream id vanished moves to the film now carrying its
// TMDB id, in one transaction of its own on the catalogue connection.
#include "catalog/playback_relink.hpp"

#include <optional>
#include <string>

namespace zoq {

namespace {

// A statement prepared for one relink call, finalized when it ends.
class OneStatement {
public:
    OneStatement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~OneStatement() { sqlite3_finalize(stmt_); }
    OneStatement(const OneStatement&) = delete;
    OneStatement& operator=(const OneStatement&) = delete;
    bool ok() const { return ok_ && stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

bool is_integer(sqlite3_stmt* s, int col) { return sqlite3_column_type(s, col) == SQLITE_INTEGER; }

bool run_ok(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs a prepared change with integer parameters (and an optional text at 3).
bool run_change(OneStatement& st, std::int64_t a, std::int64_t b, const std::optional<std::string>* text = nullptr,
                bool with_b = true) {
    if (!st.ok()) return false;
    st.reset();
    sqlite3_bind_int64(st.get(), 1, a);
    if (with_b) sqlite3_bind_int64(st.get(), 2, b);
    if (text) {
        if (*text) sqlite3_bind_text(st.get(), 3, (*text)->data(), static_cast<int>((*text)->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(st.get(), 3);
    }
    const bool done = sqlite3_step(st.get()) == SQLITE_DONE;
    st.reset();
    return done;
}

}  // namespace

std::vector<ProgressRelink> relink_playback_progress(sqlite3* db) {
    struct Candidate {
        std::int64_t id, stream_id, tmdb_id, updated_at;
    };
    std::vector<Candidate> candidates;
    {
        OneStatement q(db,
                       "SELECT id, stream_id, tmdb_id, updated_at FROM playback_progress\n"
                       "         WHERE content_type = 'movie' AND tmdb_id > 0 AND stream_id NOT IN (SELECT id FROM movies)");
        if (!q.ok()) return {};
        for (;;) {
            const int rc = sqlite3_step(q.get());
            if (rc != SQLITE_ROW) break;  // the end, or an error that ends the list here
            sqlite3_stmt* s = q.get();
            if (!is_integer(s, 0) || !is_integer(s, 1) || !is_integer(s, 2) || !is_integer(s, 3)) continue;
            candidates.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                                  sqlite3_column_int64(s, 3)});
        }
    }
    if (candidates.empty()) return {};
    // IMMEDIATE: a deferred transaction that read first cannot wait for the
    // write lock (SQLite answers busy at once to avoid a deadlock), so a page
    // write at that moment would drop every move.
    if (!run_ok(db, "BEGIN IMMEDIATE")) return {};

    OneStatement target_q(db, "SELECT id, container_extension FROM movies WHERE tmdb_id = ?1 ORDER BY sort_order DESC, id DESC LIMIT 1");
    OneStatement occupant_q(db, "SELECT id, content_type, updated_at FROM playback_progress WHERE stream_id = ?1");
    OneStatement update_st(db, "UPDATE playback_progress SET stream_id = ?2, container_extension = ?3 WHERE id = ?1");
    OneStatement delete_st(db, "DELETE FROM playback_progress WHERE id = ?1");

    std::vector<ProgressRelink> moved;
    for (const Candidate& c : candidates) {
        if (!target_q.ok()) break;
        target_q.reset();
        sqlite3_bind_int64(target_q.get(), 1, c.tmdb_id);
        if (sqlite3_step(target_q.get()) != SQLITE_ROW || !is_integer(target_q.get(), 0)) {
            target_q.reset();
            continue;
        }
        const std::int64_t target = sqlite3_column_int64(target_q.get(), 0);
        std::optional<std::string> extension;
        if (sqlite3_column_type(target_q.get(), 1) == SQLITE_TEXT)
            extension = reinterpret_cast<const char*>(sqlite3_column_text(target_q.get(), 1));
        target_q.reset();

        struct Occupant {
            std::int64_t id;
            std::string content_type;
            std::int64_t updated_at;
        };
        std::optional<Occupant> occupant;
        if (occupant_q.ok()) {
            occupant_q.reset();
            sqlite3_bind_int64(occupant_q.get(), 1, target);
            if (sqlite3_step(occupant_q.get()) == SQLITE_ROW) {
                sqlite3_stmt* s = occupant_q.get();
                const unsigned char* type = sqlite3_column_text(s, 1);
                occupant = Occupant{sqlite3_column_int64(s, 0), type ? reinterpret_cast<const char*>(type) : "",
                                    sqlite3_column_int64(s, 2)};
            }
            occupant_q.reset();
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

}  // namespace zoq
