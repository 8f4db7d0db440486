// Database names and paths, safe deletion with retries and markers, and the
// held-file cases of source deletion, in process on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "harness_client.hpp"
#include "storage/activity_lock.hpp"
#include "core/log.hpp"
#include "storage/db_registry.hpp"
#include "storage/db_files.hpp"
#include "storage_fixtures.hpp"
#include "storage/full_reset.hpp"

namespace fs = std::filesystem;
using namespace zoq::storage;
using namespace zoq::test;

namespace {

// A data folder of its own, named by XDG_DATA_HOME for the code under test.
class StorageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable must be set before the code under test looks up its data folder. Each test
        // has its own temporary folder, so the 1 is needed to overwrite the value left by the test
        // before.
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        folder = dir.path() / "app.zoqplayer.desktop";
        fs::create_directories(folder);
    }
    TempDir dir;
    fs::path folder;
    zoq::core::App app{nullptr};
};

// Captured log lines; an optional action runs when a line contains a text.
struct LogCapture {
    // The sink installed below captures nothing and reaches its state through these static
    // members. Two captures alive at once would therefore share one set of lines and one trigger,
    // so a test keeps a single one.
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    static inline std::string trigger;
    static inline std::function<void()> action;

    LogCapture() {
        zoq::core::log::install(zoq::core::log::Filter{}, false);
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared before the sink goes in, so that count() sees the lines of the current test
        // alone.
        lines.clear();
        zoq::core::log::set_sink([](std::string_view line) {
            // The action is moved out under the lock but called after the lock is released. An
            // action that logs comes back into this sink, and locking the same mutex twice on one
            // thread would hang.
            std::function<void()> run;
            {
                std::lock_guard<std::mutex> lock(mutex);
                lines.emplace_back(line);
                if (!trigger.empty() && line.find(trigger) != std::string_view::npos) run = std::move(action);
            }
            if (run) run();
        });
    }
    ~LogCapture() {
        // The sink goes first, so that later lines no longer reach the static state. The action is
        // dropped as well because it may hold references to locals of the test that is ending.
        zoq::core::log::set_sink(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        trigger.clear();
        action = nullptr;
    }
    void on(std::string text, std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex);
        trigger = std::move(text);
        action = std::move(fn);
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    int count(std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST(DbNames, ValidationTable) {
    std::string upper_hex = kAccountDb;
    // Offset 12 lies past the ten characters of "zoqplayer_", so this puts a capital hex digit in
    // the UUID and changes nothing else.
    upper_hex[12] = 'B';
    // Each refused name departs from a valid one in a single respect: letter case, a leading path,
    // a trailing character, one UUID too many, or a last UUID digit that is not hexadecimal. The
    // last case keeps the full length of 36, so a check of length alone would let it through.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kAccountDb, true},
        {kSourceDb, true},
        {kIndexDb, false},  // the page never opens an index
        {upper_hex, false},
        {"zoqplayer_" + kAccountUuid + ".DB", false},
        {"/data/" + kAccountDb, false},
        {kAccountDb + " ", false},
        {kAccountDb + "\n", false},
        {"zoqcat_" + kAccountUuid + "_" + kSourceUuid + "_" + kSourceUuid + ".db", false},
        {"zoqplayer_" + kAccountUuid.substr(0, 35) + "g.db", false},
    };
    for (const auto& [name, valid] : cases) {
        zoq::Status st = validate_db_name(name);
        EXPECT_EQ(st.ok(), valid) << name;
        if (!valid) {
            EXPECT_EQ(st.error(), "Invalid database name rejected: " + name);
        }
    }
    // Only a well-formed account name has an index name. A source catalogue and a malformed
    // account name both give nullopt.
    EXPECT_EQ(index_db_name(kAccountDb), kIndexDb);
    EXPECT_EQ(index_db_name(kSourceDb), std::nullopt);
    EXPECT_EQ(index_db_name("zoqplayer_x.db"), std::nullopt);
    EXPECT_TRUE(is_index_db_name(kIndexDb));
    EXPECT_EQ(db_file_names("a.db"), (std::array<std::string, 3>{"a.db", "a.db-wal", "a.db-shm"}));
}

TEST_F(StorageFolder, MarkersMakeOnlySourceCataloguesPending) {
    write_file(folder / (kSourceDb + ".delete-pending"));
    // The account gets a marker too, yet does not read as pending: its path still resolves, and
    // its marker is acted on by finish_pending_account_reset instead.
    write_file(folder / (kAccountDb + ".delete-pending"));
    EXPECT_TRUE(is_deletion_pending(folder / kSourceDb));
    EXPECT_FALSE(is_deletion_pending(folder / kAccountDb));
    EXPECT_EQ(resolve_db_path(folder, kSourceDb).error(), "Source catalogue deleted");
    EXPECT_EQ(*resolve_db_path(folder, kAccountDb), folder / kAccountDb);
    EXPECT_EQ(*resolve_db_path(folder, kSourceDb2), folder / kSourceDb2);
    // The name is validated before it is joined to the folder, so a relative part cannot lead out
    // of it.
    EXPECT_EQ(resolve_db_path(folder, "../" + kAccountDb).error(), "Invalid database name rejected: ../" + kAccountDb);
}

TEST_F(StorageFolder, ListsTheAccountsSourceCataloguesOnce) {
    // The first catalogue is named by four of these files and must be listed once. The second
    // exists only as a .copy-tmp file and must still be listed, under its plain database name.
    for (const auto& f : {kSourceDb, kSourceDb + ".copy-tmp", kSourceDb2 + ".copy-tmp", kSourceDb + "-wal",
                          kSourceDb + ".delete-pending", kOtherSourceDb, kAccountDb})
        write_file(folder / f);
    EXPECT_EQ(list_source_catalogs(folder, kAccountDb), (std::vector<std::string>{kSourceDb, kSourceDb2}));
    EXPECT_TRUE(list_source_catalogs(folder, kSourceDb).empty());
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_source_catalogs(folder / "missing", kAccountDb).empty());
}

TEST_F(StorageFolder, RemoveDbFilesDeletesWhatExists) {
    LogCapture logs;
    write_file(folder / kSourceDb);
    EXPECT_TRUE(remove_db_files(folder, kSourceDb).ok());
    EXPECT_FALSE(file_exists(folder / kSourceDb));
    EXPECT_EQ(logs.count("[Storage] Supprim\u00e9 : base"), 1);
    // The shorter text would also match a line about a companion file. A count of one shows that
    // the absent -wal and -shm are passed over without a log line.
    EXPECT_EQ(logs.count("[Storage] Supprim\u00e9"), 1);
    EXPECT_FALSE(file_exists(deletion_marker_path(folder, kSourceDb)));
}

TEST_F(StorageFolder, AFileHeldForGoodGetsThreeAttemptsAndAMarker) {
    LogCapture logs;
    for (const auto& f : db_file_names(kSourceDb)) write_file(folder / f);
    // Linux lets an open file be unlinked, so the busy error expected below comes from the
    // registry of held files, not from the file system.
    HeldFileLease held(folder / kSourceDb);  // as an open connection registers it
    zoq::Status st = remove_db_files(folder, kSourceDb);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to delete " + kSourceDb + " after 3 attempts: Device or resource busy (os error 16)");
    EXPECT_EQ(logs.count("[Storage] Essai 1/3 pour base (resource busy)"), 1);
    EXPECT_EQ(logs.count("[Storage] Essai 2/3 pour base (resource busy)"), 1);
    // Only an attempt that will be followed by another is logged. The third failure is reported
    // through the returned status.
    EXPECT_EQ(logs.count("[Storage] Essai 3/3"), 0);
    EXPECT_TRUE(file_exists(folder / kSourceDb));
    EXPECT_TRUE(file_exists(folder / (kSourceDb + "-wal")));  // not tried after the failure
    // The marker outlives the failed call, so that a later launch can finish the deletion.
    EXPECT_TRUE(file_exists(deletion_marker_path(folder, kSourceDb)));
}

TEST_F(StorageFolder, AFileReleasedAfterTheSecondAttemptIsDeletedOnTheThird) {
    LogCapture logs;
    make_db(folder / kSourceDb, "CREATE TABLE t (x);");
    // Kept behind a pointer so that the log action can close the connection in the middle of
    // remove_db_files.
    auto held = std::make_unique<DbConnection>(std::move(DbConnection::open(folder / kSourceDb, {})).value());
    // The line for attempt 2 is written once that attempt has failed. Closing the connection from
    // inside the sink frees the file just before attempt 3, without any timing in the test.
    logs.on("Essai 2/3", [&] { held.reset(); });
    EXPECT_TRUE(remove_db_files(folder, kSourceDb).ok());
    EXPECT_EQ(logs.count("Essai 1/3 pour base"), 1);
    EXPECT_EQ(logs.count("Essai 2/3 pour base"), 1);
    EXPECT_EQ(logs.count("[Storage] Supprim\u00e9 : base"), 1);
    EXPECT_FALSE(file_exists(folder / kSourceDb));
    EXPECT_FALSE(file_exists(deletion_marker_path(folder, kSourceDb)));
}

TEST_F(StorageFolder, DeleteSourceCatalogWhileHeldLeavesItToTheSweep) {
    LogCapture logs;
    ZoqDatabases databases;
    make_db(folder / kSourceDb, "CREATE TABLE t (x);");
    auto held = std::make_unique<DbConnection>(std::move(DbConnection::open(folder / kSourceDb, {})).value());
    // No folder is passed here: the function finds the file through the data folder that SetUp
    // named in the environment.
    auto reply = delete_source_catalog(app, databases, kSourceDb);
    EXPECT_EQ(reply.error(), "Source catalogue still held: deleted at next launch");
    EXPECT_TRUE(file_exists(folder / kSourceDb));
    EXPECT_TRUE(is_deletion_pending(folder / kSourceDb));
    // The writer count must be back at zero on the failure path too, not just after a successful
    // deletion.
    EXPECT_EQ(CATALOG_WRITERS.load(), 0u);

    // Still held at the next start: kept, marker kept.
    cleanup_leftovers_at_startup(folder);
    EXPECT_TRUE(file_exists(folder / kSourceDb));
    EXPECT_EQ(logs.count("[Storage] Catalogue d'une source supprim\u00e9e encore tenu"), 1);
    held.reset();
    // With the connection closed, the marker kept by the previous sweep is enough for this one to
    // delete the catalogue, and the marker goes with it.
    cleanup_leftovers_at_startup(folder);
    EXPECT_FALSE(file_exists(folder / kSourceDb));
    EXPECT_FALSE(file_exists(deletion_marker_path(folder, kSourceDb)));
}

TEST_F(StorageFolder, AccountResetIsFinishedAtTheNextLoadOrKeptWhenHeld) {
    LogCapture logs;
    make_db(folder / kAccountDb, "CREATE TABLE t (x);");
    // A marker written by hand stands for a reset that an earlier run did not finish.
    write_file(deletion_marker_path(folder, kAccountDb));
    {
        auto held = DbConnection::open(folder / kAccountDb, {});
        // With the file held, the account reset is given up: the database stays and the marker is
        // removed. A held source catalogue is treated the other way round and keeps its marker for
        // the next launch.
        finish_pending_account_reset(folder, kAccountDb);
    }
    EXPECT_TRUE(file_exists(folder / kAccountDb));  // kept as it is, marker gone
    EXPECT_FALSE(file_exists(deletion_marker_path(folder, kAccountDb)));
    EXPECT_EQ(logs.count("[Full Reset] Base toujours tenue au lancement"), 1);

    // The call above removed the first marker, so a new one is needed to ask for the reset again.
    // The -shm file shows that companions are deleted along with the database.
    write_file(deletion_marker_path(folder, kAccountDb));
    write_file(folder / (kAccountDb + "-shm"));
    finish_pending_account_reset(folder, kAccountDb);
    EXPECT_FALSE(file_exists(folder / kAccountDb));
    EXPECT_FALSE(file_exists(folder / (kAccountDb + "-shm")));
    EXPECT_FALSE(file_exists(deletion_marker_path(folder, kAccountDb)));
    EXPECT_EQ(logs.count("[Full Reset] Suppression de la base termin\u00e9e au lancement"), 1);
}

TEST_F(StorageFolder, ANewDatabaseFileStartsWithoutLeftoverCompanions) {
    // Leftover -wal / -shm of an earlier file with that name must not be
    // replayed into the new one: they are removed before it is created.
    write_file(folder / (kAccountDb + "-wal"), "stale");
    write_file(folder / (kAccountDb + "-shm"), "stale");
    DbOpenOptions create;
    create.create = true;
    create.wal_on_create = true;
    {
        // The lease names the main file, which does not exist yet, but it covers the companions as
        // well. The removal of -wal is therefore refused, and the open fails before it creates
        // anything.
        HeldFileLease held(folder / kAccountDb);  // a companion that cannot be removed stops the creation
        auto refused = DbConnection::open(folder / kAccountDb, create);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), "Failed to remove the leftover " + kAccountDb +
                                              "-wal of a new database: Device or resource busy (os error 16)");
        EXPECT_FALSE(file_exists(folder / kAccountDb));
    }
    auto conn = DbConnection::open(folder / kAccountDb, create);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_NE(read_file(folder / (kAccountDb + "-wal")), "stale");
    EXPECT_NE(read_file(folder / (kAccountDb + "-shm")), "stale");
    EXPECT_TRUE(conn.value().exec("CREATE TABLE fresh (x)").ok());
    (void)conn.value().close();
    // Read after the connection is closed: SQLite records WAL mode in the database file, so the
    // setting made at creation must still be there.
    EXPECT_EQ(query_text(folder / kAccountDb, "PRAGMA journal_mode"), "wal");
}

TEST_F(StorageFolder, LocalListsAreClearedButALinkIsLeftAlone) {
    fs::create_directories(dir.path() / "elsewhere");
    write_file(dir.path() / "elsewhere" / "keep.m3u");
    fs::create_directory_symlink(dir.path() / "elsewhere", folder / "m3u_files");
    EXPECT_EQ(ensure_not_link(folder / "m3u_files").error(), "local list: unexpected link");
    // Clearing must neither follow the link and empty its target nor remove the link itself. Both
    // are checked below.
    clear_local_lists(folder);
    EXPECT_TRUE(file_exists(dir.path() / "elsewhere" / "keep.m3u"));
    EXPECT_TRUE(file_exists(folder / "m3u_files"));

    // Removing a symbolic link leaves its target alone and frees the name for a real folder.
    fs::remove(folder / "m3u_files");
    fs::create_directories(folder / "m3u_files" / "sub");
    write_file(folder / "m3u_files" / "sub" / "a.m3u");
    EXPECT_TRUE(ensure_not_link(folder / "m3u_files").ok());
    // A path that does not exist is accepted, so callers need not test for it first.
    EXPECT_TRUE(ensure_not_link(folder / "missing").ok());
    clear_local_lists(folder);
    EXPECT_FALSE(file_exists(folder / "m3u_files"));
    // A link to a file is refused too.
    fs::create_symlink(dir.path() / "elsewhere" / "keep.m3u", folder / "link.m3u");
    EXPECT_EQ(ensure_not_link(folder / "link.m3u").error(), "local list: unexpected link");
}

}  // namespace

namespace {

TEST_F(StorageFolder, ACheckWhileAnotherRunsAnswersUnreadableAtOnce) {
    make_db(folder / kAccountDb, "CREATE TABLE t (x);");
    const std::string db = "sqlite:" + kAccountDb;
    // Setting the flag by hand imitates a check in progress without a second thread. The database
    // is readable, so the "unreadable" answer below can only come from the flag.
    DB_CHECK_RUNNING.store(true);  // another check is running
    EXPECT_EQ(*db_check(app, db), "unreadable");
    EXPECT_TRUE(DB_CHECK_RUNNING.load());  // the flag stays with the running check
    DB_CHECK_RUNNING.store(false);
    // The bare file name lacks the "sqlite:" prefix and is refused as a URL. The flag must not
    // stay raised after this early return, or later checks would all answer "unreadable".
    EXPECT_EQ(db_check(app, kAccountDb).error(), "invalid connection url: " + kAccountDb);
    EXPECT_FALSE(DB_CHECK_RUNNING.load());
    EXPECT_EQ(*db_check(app, db), "ok");
    EXPECT_FALSE(DB_CHECK_RUNNING.load());  // cleared after the check
}

}  // namespace
