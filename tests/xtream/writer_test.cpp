// The guarded catalogue writer and the relink of saved playback positions,
// on real catalogue files: which lists replace their tables, which are kept
// (notes and markers), the TMDB guard threshold, the provider note, and each
// relink case (moves, collisions, episodes, the savepoint).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness_client.hpp"
#include "catalog/playback_relink.hpp"
#include "xtream/catalog_writer.hpp"

namespace zoq::xtream {
namespace {

using test::TempDir;
using V = catalog::JsonScalar::Value;

// Gives the first column of the first row as text, "(none)" when there is no row and "NULL" for a
// null, so that each check is a string comparison. If the statement can't be prepared, s stays
// null; stepping it then yields no row and finalizing it does nothing.
std::string one(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out = "(none)";
    if (sqlite3_step(s) == SQLITE_ROW)
        out = sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // The text pointer belongs to the statement and ends with it, so the value has been copied
    // into out before this call.
    sqlite3_finalize(s);
    return out;
}

// Film ids run on from first_id, and the first with_tmdb films get TMDB ids from 1000 up.
// films(1000, 499, 5000) gives the ids 5000 to 5999, of which the first 499 carry the TMDB ids
// 1000 to 1498.
std::vector<catalog::XtreamMovie> films(int n, int with_tmdb, int first_id = 1) {
    std::vector<catalog::XtreamMovie> out;
    for (int i = 0; i < n; ++i) {
        catalog::XtreamMovie m;
        m.stream_id = first_id + i;
        m.name = fmt::format("Film {}", i);
        if (i < with_tmdb) m.tmdb = catalog::JsonScalar(V(std::uint64_t(1000 + i)));
        out.push_back(std::move(m));
    }
    return out;
}

// Category ids start at 1 in each list, so the film, series and channel categories of full_lists()
// share ids. The writer has to keep them apart by type.
std::vector<catalog::XtreamCategory> cats(int n) {
    std::vector<catalog::XtreamCategory> out;
    for (int i = 0; i < n; ++i) out.push_back({catalog::JsonScalar(V(std::uint64_t(i + 1))), fmt::format("C{}", i)});
    return out;
}

// The tests below count on these sizes: 10 films of which 4 have a TMDB id, one series with one,
// one channel, and 2 + 1 + 3 = 6 categories.
CatalogLists full_lists() {
    CatalogLists l;
    l.movies = films(10, 4);
    catalog::XtreamSeries s;
    s.series_id = 7;
    // A TMDB id given as a JSON string and not as a number. The first ingestion test reads it back
    // from the table as 1399.
    s.tmdb_id = catalog::JsonScalar(V(std::string("1399")));
    l.series = {s};
    catalog::XtreamLive ch;
    ch.stream_id = 3;
    // The writer splits this name: the table ends up with "TF1" as the name and "fr" as the
    // geo_hint.
    ch.name = "|FR| TF1";
    l.live = {ch};
    l.vod_categories = cats(2);
    l.series_categories = cats(1);
    l.live_categories = cats(3);
    return l;
}

// An open catalogue in its own directory. Members are destroyed in reverse order, so db is closed
// before dir goes; keep dir declared first.
struct Fixture {
    TempDir dir;
    catalog::CatalogDb db;
    std::vector<std::string> failed, logs;
    explicit Fixture(const std::string& name = "zoqplayer_a.db") {
        auto opened = catalog::open_catalog_db(dir.path() / name);
        EXPECT_TRUE(opened.ok());
        db = std::move(opened).value();
    }
    // Clears the logs but leaves failed alone, because failed goes both ways: a test puts the
    // lists whose fetch failed into it, and the writer appends its guard notes. A test that writes
    // twice must reset it if the first write left notes.
    Result<CatalogWriteCounts> write(const CatalogLists& lists) {
        logs.clear();
        return write_xtream_catalog(db, lists, failed, logs);
    }
};

// With nothing stored the TMDB guard compares against 0, so 4 film ids and 1 series id pass. The
// counts, the log lines and the stored rows are checked against the sizes of full_lists().
TEST(CatalogWriter, FirstIngestionReplacesEverything) {
    Fixture f;
    auto counts = f.write(full_lists());
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->movies_written, 10u);
    EXPECT_EQ(counts->series_written, 1u);
    EXPECT_EQ(counts->live_written, 1u);
    EXPECT_EQ(counts->categories_written, 6u);
    EXPECT_TRUE(counts->movies_replaced);
    EXPECT_TRUE(counts->after_commit_errors.empty());
    EXPECT_TRUE(f.failed.empty());
    EXPECT_EQ(f.logs, (std::vector<std::string>{"✓ TMDB quality OK: movies 0 → 4 TMDB IDs",
                                                "✓ TMDB quality OK: series 0 → 1 TMDB IDs",
                                                "[DIAG] Avant commit: 10 movies, 1 series, 1 live en DB"}));
    EXPECT_EQ(one(f.db.handle(), "SELECT name || '|' || geo_hint FROM live"), "TF1|fr");
    EXPECT_EQ(one(f.db.handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "6");
    EXPECT_EQ(one(f.db.handle(), "SELECT tmdb_id FROM series"), "1399");
}

TEST(CatalogWriter, AllListsFailedKeepsStoredRows) {
    Fixture f;
    ASSERT_TRUE(f.write(full_lists()).ok());
    // Marks each list as failed. Together with the empty lists passed below, this is what the
    // writer sees when no request of a refresh succeeded.
    f.failed = {"movies", "series", "live", "vod_categories", "series_categories", "live_categories"};
    auto counts = f.write(CatalogLists{});
    ASSERT_TRUE(counts.ok());
    // The counts tell what this write stored and not what the tables hold, so the sum is 0
    // although 10 films and 6 categories remain.
    EXPECT_EQ(counts->movies_written + counts->series_written + counts->live_written + counts->categories_written, 0u);
    EXPECT_FALSE(counts->movies_replaced);
    // The given names stay in front and one "_guarded" note per list follows, films, series and
    // channels before the categories.
    EXPECT_EQ(f.failed, (std::vector<std::string>{"movies", "series", "live", "vod_categories", "series_categories",
                                                  "live_categories", "movies_guarded", "series_guarded",
                                                  "live_guarded", "vod_categories_guarded",
                                                  "series_categories_guarded", "live_categories_guarded"}));
    EXPECT_EQ(f.logs.front(), "⛔ GUARD: movies vide → données existantes conservées");
    EXPECT_EQ(one(f.db.handle(), "SELECT COUNT(*) FROM movies"), "10");
    EXPECT_EQ(one(f.db.handle(), "SELECT COUNT(*) FROM categories"), "6");
}

// A failed fetch is guarded by its mark, even when there are no stored rows to keep. So a failure
// stays distinguishable from a provider that really has no such content, which the next test
// covers.
TEST(CatalogWriter, FailedListsOnAnEmptyDatabaseAreGuardedToo) {
    Fixture f;
    f.failed = {"movies", "series", "live", "vod_categories", "series_categories", "live_categories"};
    ASSERT_TRUE(f.write(CatalogLists{}).ok());
    // Six names put in by the test plus six guard notes.
    EXPECT_EQ(f.failed.size(), 12u);
    EXPECT_EQ(f.failed.back(), "live_categories_guarded");
}

TEST(CatalogWriter, EmptyAnswersOfAProviderWithoutFilms) {
    Fixture f;
    CatalogLists l = full_lists();
    // The films and their categories come back empty without being marked as failed, and none are
    // stored. That is taken as a true answer: it is logged with a check mark and adds no note to
    // failed.
    l.movies.clear();
    l.vod_categories.clear();
    ASSERT_TRUE(f.write(l).ok());
    EXPECT_TRUE(f.failed.empty());
    EXPECT_EQ(f.logs.front(), "✓ movies vide et aucun en base : pas de films chez ce fournisseur");
    EXPECT_NE(std::find(f.logs.begin(), f.logs.end(), "✓ vod_categories vide : type absent chez ce fournisseur"),
              f.logs.end());
}

// The threshold is half of the stored TMDB ids, and reaching it is enough. With 1000 stored it is
// 500, so 499 keeps the old films and 500 lets the new ones in.
TEST(CatalogWriter, TmdbGuardThreshold) {
    for (auto [new_tmdb, guarded] : {std::pair{499, true}, {500, false}}) {
        Fixture f;
        CatalogLists first = full_lists();
        first.movies = films(1000, 1000);
        ASSERT_TRUE(f.write(first).ok());
        CatalogLists next = full_lists();
        // The new films start at id 5000 while the stored ones start at 1, so MIN(id) shows which
        // of the two tables survived.
        next.movies = films(1000, new_tmdb, 5000);
        // Two channels against one stored, so a count of 2 proves that the channels were replaced
        // even when the films were guarded. Both copies are made before the vector takes its new
        // contents.
        next.live = {next.live[0], next.live[0]};
        next.live[1].stream_id = 4;
        auto counts = f.write(next);
        ASSERT_TRUE(counts.ok());
        EXPECT_EQ(counts->movies_replaced, !guarded);
        EXPECT_EQ(counts->live_written, 2u);  // channels are replaced either way
        if (guarded) {
            // The film categories are kept along with their films, but that is just logged; the
            // films are the one note added to failed.
            EXPECT_EQ(f.failed, std::vector<std::string>{"movies_tmdb_guarded"});
            EXPECT_EQ(f.logs[0], "⛔ GUARD TMDB: movies dégradé (1000 → 499 TMDB IDs, seuil 500), données conservées");
            EXPECT_NE(std::find(f.logs.begin(), f.logs.end(), "⛔ GUARD: vod_categories gardées avec leurs éléments"),
                      f.logs.end());
            EXPECT_EQ(one(f.db.handle(), "SELECT MIN(id) FROM movies"), "1");
        } else {
            EXPECT_TRUE(f.failed.empty());
            EXPECT_EQ(f.logs[0], "✓ TMDB quality OK: movies 1000 → 500 TMDB IDs");
            EXPECT_EQ(one(f.db.handle(), "SELECT MIN(id) FROM movies"), "5000");
        }
    }
}

// Channels and their categories are guarded separately. The channel list is good and gets written,
// while the failed category list keeps its three stored rows.
TEST(CatalogWriter, ChannelsReplacedWhileTheirCategoriesFailed) {
    Fixture f;
    ASSERT_TRUE(f.write(full_lists()).ok());
    CatalogLists next = full_lists();
    next.live_categories.clear();
    f.failed = {"live_categories"};
    ASSERT_TRUE(f.write(next).ok());
    EXPECT_EQ(f.failed, (std::vector<std::string>{"live_categories", "live_categories_guarded"}));
    EXPECT_EQ(one(f.db.handle(), "SELECT COUNT(*) FROM categories WHERE type = 'live'"), "3");
}

TEST(CatalogWriter, ErrorsRollBackAndCommittedWorkStays) {
    Fixture f;
    ASSERT_TRUE(f.write(full_lists()).ok());
    // A second connection holding the write lock: BEGIN IMMEDIATE waits its
    // busy time-out, then the write fails and nothing changes.
    sqlite3_busy_timeout(f.db.handle(), 50);
    // A separate connection to the same file, because a connection does not lock itself out. The
    // file name has to match the default name of Fixture.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((f.dir.path() / "zoqplayer_a.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto locked = f.write(full_lists());
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Transaction start failed: database is locked");
    // Releases the write lock, without which the statements and the write below would fail as
    // well.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // An index that cannot be re-created after the commit: the data stays
    // committed and the failure is reported beside the counts.
    ASSERT_TRUE(f.db.exec("DROP INDEX idx_live_category; CREATE TABLE idx_live_category (x)").ok());
    CatalogLists next = full_lists();
    // Three TMDB ids against the four stored: the threshold is 2, so the guard lets these films
    // through. Ids from 900 then show that the new films were committed despite the index error.
    next.movies = films(3, 3, 900);
    auto counts = f.write(next);
    ASSERT_TRUE(counts.ok()) << counts.error();
    ASSERT_EQ(counts->after_commit_errors.size(), 1u);
    EXPECT_EQ(counts->after_commit_errors[0].rfind("Failed to recreate indexes: ", 0), 0u);
    EXPECT_EQ(one(f.db.handle(), "SELECT MIN(id) FROM movies"), "900");
}

// The write ends with its log in the file: the log is left empty, the file
// alone holds the new rows and indexes, and the connection checkpoints its
// later commits by itself again.
TEST(CatalogWriter, WriteEndsWithItsLogInTheFile) {
    Fixture f;
    CatalogLists lists = full_lists();
    // Enough rows that the write needs far more log than a few pages, so an empty log at the end
    // can't come from a write that was too small to fill one.
    lists.movies = films(20000, 20000);  // a log of some thousand pages
    auto counts = f.write(lists);
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_TRUE(counts->after_commit_errors.empty());
    const std::filesystem::path file = f.dir.path() / "zoqplayer_a.db";
    std::error_code ec;
    // On failure file_size gives the largest possible value and not 0. The check therefore needs
    // the log file to exist with length 0; a missing file fails it and shows its reason.
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal", ec), 0u) << ec.message();
    // 1000 pages is SQLite's default, so automatic checkpoints are on again for this connection.
    EXPECT_EQ(one(f.db.handle(), "PRAGMA wal_autocheckpoint"), "1000");
    const std::filesystem::path alone = f.dir.path() / "alone.db";
    // Copies the main file without its log. Rows that were still in the log would be missing from
    // the copy, so the counts read from it below prove that the checkpoint was complete.
    std::filesystem::copy_file(file, alone);
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open(alone.c_str(), &copy), SQLITE_OK);
    // The comparison yields 1 or 0 for each row, so the sum counts the films that have a TMDB id.
    EXPECT_EQ(one(copy, "SELECT COUNT(*) || ',' || SUM(tmdb_id > 0) FROM movies"), "20000,20000");
    EXPECT_EQ(one(copy, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "6");
    sqlite3_close(copy);
}

// A guard whose check fails stops the write with the check's error and
// keeps what is stored: a failed count read as 0 would switch the TMDB guard
// off, a failed EXISTS read as "present" or "absent" would hide the failure.
struct Refusal {
    int action;           // SQLITE_SELECT, or SQLITE_READ of `table`.`column`
    const char* table;
    const char* column;
};

// SQLite calls this while it compiles a statement, once for each thing the statement does. Denying
// makes the compilation fail, which simulates a check that can't run without damaging the
// database.
int refuse(void* data, int action, const char* a, const char* b, const char*, const char*) {
    const auto* r = static_cast<const Refusal*>(data);
    if (action != r->action) return SQLITE_OK;
    // For a column read, a is the table and b the column. The action is tested first because
    // SQLite passes null for both with SQLITE_SELECT, and a std::string must not be built from
    // null.
    if (action == SQLITE_READ && (std::string(a) != r->table || std::string(b) != r->column)) return SQLITE_OK;
    return SQLITE_DENY;
}

TEST(CatalogWriter, FailedGuardChecksAreErrorsOfTheWrite) {
    struct Case {
        const char* name;
        Refusal refusal;
        // Decides which guard is reached: stored films are needed for the TMDB count and the film
        // check, while the category check is reached from an empty catalogue.
        bool fresh;  // on an empty catalogue (else on full_lists() written before)
        void (*change)(CatalogLists&);
        const char* error;
    } cases[] = {
        {"TMDB count", {SQLITE_READ, "movies", "tmdb_id"}, false,
         [](CatalogLists& l) { l.movies = films(10, 0, 500); },
         "Failed to count stored TMDB ids of movies: access to movies.tmdb_id is prohibited"},
        {"stored films", {SQLITE_SELECT, "", ""}, false, [](CatalogLists& l) { l.movies.clear(); },
         "Failed to check stored movies: not authorized"},
        {"stored categories", {SQLITE_READ, "categories", "type"}, true,
         [](CatalogLists& l) {
             // With no film stored and none delivered the film step passes, so the write gets as
             // far as the check of the stored categories, which is the one refused.
             l.movies.clear();
             l.vod_categories.clear();
         },
         "Failed to check stored vod_categories: access to categories.type is prohibited"},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (!c.fresh) {
            ASSERT_TRUE(f.write(full_lists()).ok()) << c.name;
        }
        // Taken before the authorizer is set, because this query would itself be refused in two of
        // the cases. On the empty catalogue MIN is null, which makes the whole text "NULL", and
        // that value is compared in the same way.
        const std::string before = one(f.db.handle(), "SELECT COUNT(*) || '/' || MIN(id) FROM movies");
        CatalogLists next = full_lists();
        c.change(next);
        // SQLite wants a non-const pointer for the callback's data; refuse only reads it. The
        // refusal must outlive the write, and it does, as it sits in the cases array.
        sqlite3_set_authorizer(f.db.handle(), refuse, const_cast<Refusal*>(&c.refusal));
        auto counts = f.write(next);
        // Removed before the assertions, so that the query comparing the stored films can run
        // again.
        sqlite3_set_authorizer(f.db.handle(), nullptr, nullptr);
        ASSERT_FALSE(counts.ok()) << c.name;
        EXPECT_EQ(counts.error(), c.error) << c.name;
        EXPECT_EQ(one(f.db.handle(), "SELECT COUNT(*) || '/' || MIN(id) FROM movies"), before) << c.name;
        // Autocommit is on again only when no transaction is open, so the failed write has ended
        // the one it started.
        EXPECT_TRUE(sqlite3_get_autocommit(f.db.handle())) << c.name;
    }
}

// The form of the file name decides. A name with one id gets no note, not even the table for it; a
// name with two ids gets the provider's address exactly as given, trailing slashes included.
TEST(LastProvider, OnlyInPerSourceCatalogues) {
    Fixture account("zoqplayer_11111111-2222-3333-4444-555555555555.db");
    record_last_provider(account.db, "zoqplayer_11111111-2222-3333-4444-555555555555.db", "http://p/");
    EXPECT_EQ(one(account.db.handle(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meta'"), "0");
    const std::string source = "zoqcat_11111111-2222-3333-4444-555555555555_aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.db";
    Fixture per_source(source);
    record_last_provider(per_source.db, source, "http://panel.test:8080//");
    EXPECT_EQ(one(per_source.db.handle(), "SELECT value FROM meta WHERE key = 'lastProvider'"), "http://panel.test:8080//");
}

// ---- relink ----

struct RelinkFixture : Fixture {
    // A freshly opened catalogue has no such table, so it is created here. The UNIQUE stream_id
    // matters: two positions can't share a film, so a move onto an occupied id must first remove
    // the occupant or give up.
    RelinkFixture() {
        EXPECT_TRUE(db.exec("CREATE TABLE playback_progress (id INTEGER PRIMARY KEY, content_type TEXT, "
                            "stream_id INTEGER UNIQUE, tmdb_id INTEGER, updated_at INTEGER, container_extension TEXT)")
                        .ok());
    }
    // An assertion that fails here leaves this helper and not the calling test; the failure is
    // still recorded.
    void sql(const std::string& text) {
        Status st = db.exec(text.c_str());
        ASSERT_TRUE(st.ok()) << st.error();
    }
    // One "id:stream_id:extension" group per position. The inner query sorts by id so that the
    // joined text has a stable order, and "-" stands for a null extension.
    std::string positions() {
        return one(db.handle(), "SELECT group_concat(id || ':' || stream_id || ':' || IFNULL(container_extension, '-'), ' ') "
                                "FROM (SELECT * FROM playback_progress ORDER BY id)");
    }
};

// Each move ends with a space, the last one too, which is why the expected texts read "100->250 ".
std::string relinks_text(const std::vector<catalog::ProgressRelink>& r) {
    std::string out;
    for (const auto& x : r) out += fmt::format("{}->{} ", x.from, x.to);
    return out;
}

// A film position whose stream is gone moves to the film with the same TMDB id. Among several, the
// highest sort_order wins and then the larger id: of 250 (10), 260 (40) and 270 (40) it is 270. If
// the target already has a film position, the later updated_at stays and a tie favours the target;
// an episode there stops the move.
TEST(Relink, Cases) {
    struct Case {
        const char* name;
        const char* movies;     // rows (id, tmdb_id, sort_order, container_extension)
        const char* positions;  // rows (id, content_type, stream_id, tmdb_id, updated_at, ext)
        // The moves reported by the relink. A move is listed even when the target's own position
        // wins, since the old stream id still leads to the new one; position 1 is then dropped and
        // position 2 remains.
        const char* moved;
        const char* after;
    } cases[] = {
        {"moves to the film with the same TMDB id", "(250, 603, 0, 'mkv')", "(1, 'movie', 100, 603, 10, 'mp4')",
         "100->250 ", "1:250:mkv"},
        {"latest in the list, then larger id", "(250, 603, 10, 'a'), (260, 603, 40, 'b'), (270, 603, 40, 'c')",
         "(1, 'movie', 100, 603, 10, NULL)", "100->270 ", "1:270:c"},
        {"untouched without TMDB id, for episodes and live streams",
         "(250, 603, 0, NULL), (5, 1, 0, NULL)",
         "(1, 'movie', 100, 0, 10, NULL), (2, 'movie', 101, NULL, 10, NULL), (3, 'episode', 102, 603, 10, NULL),"
         "(4, 'movie', 5, 603, 10, NULL)",
         "", "1:100:- 2:101:- 3:102:- 4:5:-"},
        {"a newer position on the target stays", "(250, 603, 0, NULL)",
         "(1, 'movie', 100, 603, 10, NULL), (2, 'movie', 250, 603, 20, NULL)", "100->250 ", "2:250:-"},
        {"a tie keeps the target's position", "(250, 603, 0, NULL)",
         "(1, 'movie', 100, 603, 20, NULL), (2, 'movie', 250, 603, 20, NULL)", "100->250 ", "2:250:-"},
        {"an older position on the target gives way", "(250, 603, 0, 'mkv')",
         "(1, 'movie', 100, 603, 30, NULL), (2, 'movie', 250, 603, 20, NULL)", "100->250 ", "1:250:mkv"},
        {"an episode on the target blocks the move", "(250, 603, 0, NULL)",
         "(1, 'movie', 100, 603, 30, NULL), (2, 'episode', 250, 9, 20, NULL)", "", "1:100:- 2:250:-"},
        {"no film with that TMDB id any more", "(250, 7, 0, NULL)", "(1, 'movie', 100, 603, 30, NULL)", "",
         "1:100:-"},
    };
    for (const auto& c : cases) {
        RelinkFixture f;
        // SQLite names the columns of a bare VALUES list column1, column2 and so on. This lets the
        // rows above give just the fields that matter, while each film gets the name 'M' here.
        f.sql(std::string("INSERT INTO movies (id, name, tmdb_id, sort_order, container_extension) SELECT column1, 'M', "
                          "column2, column3, column4 FROM (VALUES ") + c.movies + ")");
        f.sql(std::string("INSERT INTO playback_progress (id, content_type, stream_id, tmdb_id, updated_at, "
                          "container_extension) VALUES ") + c.positions);
        // Runs the relink before the positions are read. The row's extension also changes to that
        // of the new film, as in 'mp4' to 'mkv' in the first case.
        EXPECT_EQ(relinks_text(catalog::relink_playback_progress(f.db.handle())), c.moved) << c.name;
        EXPECT_EQ(f.positions(), c.after) << c.name;
    }
}

TEST(Relink, FailingMoveKeepsBothPositions) {
    RelinkFixture f;
    f.sql("INSERT INTO movies (id, name, tmdb_id) VALUES (250, 'M', 603)");
    // Position 1 is newer (30 against 20), so it should replace position 2 on stream 250. That
    // takes a delete followed by an update.
    f.sql("INSERT INTO playback_progress VALUES (1, 'movie', 100, 603, 30, NULL), (2, 'movie', 250, 603, 20, NULL)");
    // Makes each update of the table fail. The occupant may be gone by then, so both steps have to
    // be undone together for the positions to survive.
    f.sql("CREATE TRIGGER no_move BEFORE UPDATE ON playback_progress BEGIN SELECT RAISE(ABORT, 'no'); END");
    // A move that failed is not reported, so a caller does not follow an id change that never
    // happened.
    EXPECT_EQ(relinks_text(catalog::relink_playback_progress(f.db.handle())), "");
    EXPECT_EQ(f.positions(), "1:100:- 2:250:-");  // the older occupant was not lost
    EXPECT_TRUE(sqlite3_get_autocommit(f.db.handle()));
}

// Uses the plain Fixture, which has no positions table. The relink treats that as nothing to move
// and not as an error.
TEST(Relink, CatalogueWithoutPositionsTable) {
    Fixture f;
    EXPECT_TRUE(catalog::relink_playback_progress(f.db.handle()).empty());
}

}  // namespace
}  // namespace zoq::xtream
