// The database commands end to end through zoq-harness, on real files in a
// temporary data folder: the generic commands, the name checks, the integrity
// check, source deletion, the full reset and the start-up sweep.
#include <gtest/gtest.h>

#include <set>

#include "harness_client.hpp"
#include "storage_fixtures.hpp"

using nlohmann::json;
using zoq::test::Harness;
using zoq::test::TempDir;
namespace fs = std::filesystem;
using namespace zoq::test;

namespace {

// A key is the connection URL itself, prefix included. Errors about pools quote the whole key,
// while the name checks quote only the part after "sqlite:".
const std::string kKey = "sqlite:" + kAccountDb;

// Expected where no pool entry exists for the key: it was never loaded, its load was refused, or a
// deletion evicted it. A pool that was closed but still has its entry gives a different error.
std::string not_loaded(const std::string& key) { return "database " + key + " not loaded"; }

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed call the
// value is still returned, so the caller's comparison runs and the test goes on.
json ok_value(const zoq::test::HarnessReply& r) {
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
}

// Each test gets its own temporary folder and its own harness process on it, so files, markers and
// pools never carry over from one test to the next.
class DbCommandsTest : public ::testing::Test {
protected:
    // Declared before `h` on purpose: the harness is built from this path, and members are
    // destroyed in reverse order, so the harness goes before its folder does.
    TempDir dir;
    // Held by pointer so that a test can end one harness and put another on the same folders.
    std::unique_ptr<Harness> h = std::make_unique<Harness>(dir.path());
    // Only computes the path. Tests that plant files before the first load create the folder
    // themselves.
    fs::path data() const { return dir.path() / "data" / "app.zoqplayer.desktop"; }

    // `values` is sent even when nothing is bound, because the command refuses a call without that
    // key.
    zoq::test::HarnessReply exec(const std::string& query, json values = json::array(), const std::string& key = kKey) {
        return h->call("zoq_db_execute", {{"db", key}, {"query", query}, {"values", values}});
    }
    zoq::test::HarnessReply select(const std::string& query, json values = json::array(),
                                   const std::string& key = kKey) {
        return h->call("zoq_db_select", {{"db", key}, {"query", query}, {"values", values}});
    }
    // A new harness on the same folders, once its start-up work (the sweep) is done.
    void restart() {
        // The old harness must end here: the assignment below builds the new one before it
        // destroys the old one, so without this call two would work on the same folders.
        h->finish();
        h = std::make_unique<Harness>(dir.path());
        // No pool is open yet, so closing has nothing to do and serves only to wait for an answer.
        // A failing ASSERT here leaves restart(), not the test that called it.
        ASSERT_TRUE(h->call("zoq_db_close").ok);
    }
};

// One long session whose steps build on each other. Table `u` grows from 6 rows to 7 with 'g' and
// to 8 with 'via-select', and the later counts rely on that, so a row added in the middle shifts
// them.
TEST_F(DbCommandsTest, LoadExecuteSelectCloseReload) {
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", kKey}})), kKey);
    ASSERT_TRUE(file_exists(data() / kAccountDb));
    EXPECT_EQ(query_text(data() / kAccountDb, "PRAGMA journal_mode"), "wal");

    // One text of several statements, as the page creates its schema.
    EXPECT_EQ(ok_value(exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n);\n"
                            "CREATE TABLE u (x TEXT PRIMARY KEY);")),
              json::array({0, 0}));
    // The answer is a pair: rows changed, summed over the statements of the text, and the last
    // inserted rowid. Three statements of two rows give 6, and the last row has rowid 6.
    EXPECT_EQ(ok_value(exec("INSERT INTO u VALUES ('a'), ('b'); INSERT INTO u VALUES ('c'), ('d');"
                            " INSERT INTO u VALUES ('e'), ('f')")),
              json::array({6, 6}));
    // The second statement fails: its error, and the first one's row stays.
    auto failed = exec("INSERT INTO u VALUES ('g'); INSERT INTO nope VALUES (1); INSERT INTO u VALUES ('h')");
    // The text is not wrapped in a transaction: 'g' is kept, the missing table stops the run, and
    // 'h' is never inserted, so the count goes from 6 to 7.
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "error returned from database: (code: 1) no such table: nope");
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM u")), json::parse(R"([{"n":7}])"));
    auto none = ok_value(exec("UPDATE u SET x = 'z' WHERE x = 'nothing'"));
    EXPECT_EQ(none[0], 0);
    // An UPDATE does not set the last inserted rowid, so its value depends on what the connection
    // did before; only the type is checked.
    EXPECT_TRUE(none[1].is_number_integer());

    // Every value type, both ways. Integers bind as INTEGER, so a TEXT column
    // stores "12", not "12.0".
    EXPECT_EQ(ok_value(exec("INSERT INTO t VALUES (?, ?, ?, x'00ff', ?)", {5, 2.5, "h\u00e9", nullptr})),
              json::array({1, 1}));
    // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through floating
    // point would change its last digit. The object is bound as its JSON text, with its keys in
    // sorted order.
    EXPECT_EQ(ok_value(exec("INSERT INTO t VALUES (?, ?, ?, x'', ?)",
                            {-9007199254740993LL, 1e300, 12, json{{"z", 1}, {"a", true}}})),
              json::array({1, 2}));
    // An empty string must stay a string and not turn into NULL. A boolean is stored as the text
    // "true", as the untyped column `n` shows below.
    EXPECT_EQ(ok_value(exec("INSERT INTO t (s, n) VALUES (?, ?)", {"", true})), json::array({1, 3}));
    auto rows = ok_value(select("SELECT i, r, s, b, n, typeof(s) AS ts FROM t ORDER BY rowid"));
    // Blobs come back as arrays of byte values, so x'00ff' is [0,255] and an empty blob is [],
    // distinct from the null of a column that was not set.
    EXPECT_EQ(rows, json::parse(R"([
        {"i":5,"r":2.5,"s":"h\u00e9","b":[0,255],"n":null,"ts":"text"},
        {"i":-9007199254740993,"r":1e300,"s":"12","b":[],"n":"{\"a\":true,\"z\":1}","ts":"text"},
        {"i":null,"r":null,"s":"","b":null,"n":"true","ts":"text"}])"));
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM t WHERE i = ?", {5})), json::parse(R"([{"n":1}])"));
    // 1e999 overflows to infinity, which JSON cannot express, and the byte ff is not valid UTF-8.
    // Both are answered as null instead of failing the whole query.
    EXPECT_EQ(ok_value(select("SELECT 1e999 AS inf, CAST(x'ff' AS TEXT) AS bad")),
              json::parse(R"([{"inf":null,"bad":null}])"));

    // Repeated column names, no rows, and an INSERT sent through select.
    EXPECT_EQ(ok_value(select("SELECT 1 AS a, 2 AS a")), json::parse(R"([{"a":2}])"));
    // The rows of every statement of a text, each under its own column names.
    EXPECT_EQ(ok_value(select("SELECT 1 AS a; SELECT 2 AS b, 3 AS c; SELECT x AS d FROM u WHERE x = 'a'")),
              json::parse(R"([{"a":1},{"b":2,"c":3},{"d":"a"}])"));
    EXPECT_EQ(ok_value(select("SELECT * FROM u WHERE x = 'none'")), json::array());
    // The statement really runs although it came through select: it has no rows to return, so the
    // answer is an empty array, and the next query finds the new row.
    EXPECT_EQ(ok_value(select("INSERT INTO u VALUES ('via-select')")), json::array());
    EXPECT_EQ(ok_value(select("SELECT x FROM u WHERE x = 'via-select'")), json::parse(R"([{"x":"via-select"}])"));

    // The authorizer and the engine's texts as they come.
    EXPECT_EQ(select("PRAGMA user_version").error, "error returned from database: (code: 23) not authorized");
    EXPECT_EQ(select("SELECT load_extension('x')").error,
              "error returned from database: (code: 1) not authorized to use function: load_extension");
    EXPECT_EQ(select("SELECT 1", json::array(), "sqlite:other").error, not_loaded("sqlite:other"));
    // The query has no placeholder, yet leaving out `values` is an argument error raised in place
    // of running it.
    EXPECT_EQ(h->call("zoq_db_select", {{"db", kKey}, {"query", "SELECT 1"}}).error,
              "invalid args `values` for command `zoq_db_select`: command zoq_db_select missing required key values");

    // Close: the entry stays with a closed pool; closing twice is fine.
    EXPECT_EQ(ok_value(h->call("zoq_db_close", {{"db", kKey}})), true);
    // The key is still known after closing, hence a closed-pool error here and not "not loaded".
    EXPECT_EQ(select("SELECT 1").error, "attempted to acquire a connection on a closed pool");
    EXPECT_EQ(ok_value(h->call("zoq_db_close", {{"db", kKey}})), true);
    // Closing a named database that was never loaded is an error, whereas a null or absent `db`
    // addresses the pools as a whole and succeeds even with nothing open.
    EXPECT_EQ(h->call("zoq_db_close", {{"db", "sqlite:other"}}).error, not_loaded("sqlite:other"));
    EXPECT_EQ(ok_value(h->call("zoq_db_close", {{"db", nullptr}})), true);
    EXPECT_EQ(ok_value(h->call("zoq_db_close")), true);

    // Loading again gives a fresh pool on the same file.
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", kKey}})), kKey);
    // Eight rows: the 7 counted earlier plus 'via-select'. The data outlived the closed pool.
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM u")), json::parse(R"([{"n":8}])"));
    // Loading a key whose pool is already open is allowed and leaves the data as it was.
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", kKey}})), kKey);
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM u")), json::parse(R"([{"n":8}])"));
    EXPECT_EQ(h->finish(), 0);  // the exit hook closed every pool
}

// Sends malformed names to four commands, then proves from the folder listing that a refusal came
// before any file was created, changed or deleted.
TEST_F(DbCommandsTest, ConnectionUrlAndNameChecksNeverReachOutsideTheDataFolder) {
    // A database-shaped file beside the data folder that nothing may touch.
    const fs::path outside = dir.path() / kAccountDb;
    write_file(outside, "keep");
    write_file(dir.path() / kSourceDb, "keep");

    std::string upper = kAccountDb;
    // "zoqplayer_" is 10 characters long, so index 10 is the first digit of the UUID. Apart from
    // that capital the name is valid, which pins the check as case-sensitive.
    upper[10] = 'A';
    // The names vary separators, case, surrounding blanks, a trailing newline and a UUID one
    // character short. The length 2 given with "\0x" keeps the NUL byte, which a plain literal
    // would cut off. The index database is listed too: none of the four commands takes it by name.
    const std::vector<std::string> bad_names = {
        "../" + kAccountDb, "../../" + kAccountDb, dir.path().string() + "/" + kAccountDb, "sub/" + kAccountDb,
        "..\\" + kAccountDb, "./" + kAccountDb, upper, "zoqplayer_" + kAccountUuid + ".DB",
        kAccountDb + " ", " " + kAccountDb, kAccountDb + "\n", kAccountDb + std::string("\0x", 2),
        kAccountDb + ".db", "zoqplayer_" + kAccountUuid.substr(1) + ".db", kIndexDb, "", "..", ".",
        "../" + kSourceDb, "zoqcat_" + kAccountUuid + ".db", "zoqplayer_" + kAccountUuid + "\u00e9.db",
    };
    for (const auto& name : bad_names) {
        // The name is quoted back unchanged, without the "sqlite:" prefix, even when it holds a
        // newline or a NUL.
        const std::string expected = "Invalid database name rejected: " + name;
        EXPECT_EQ(h->call("zoq_db_load", {{"db", "sqlite:" + name}}).error, expected) << name;
        EXPECT_EQ(h->call("zoq_db_check", {{"db", "sqlite:" + name}}).error, expected) << name;
        EXPECT_EQ(h->call("delete_source_catalog", {{"dbName", name}}).error, expected) << name;
        EXPECT_EQ(h->call("full_reset", {{"dbName", name}}).error, expected) << name;
    }
    // Each command takes only its own kind.
    EXPECT_EQ(h->call("delete_source_catalog", {{"dbName", kAccountDb}}).error,
              "Invalid database name rejected: " + kAccountDb);
    // These names are well formed but of the wrong kind, so a mix-up between an account and a
    // source catalogue cannot delete the other one.
    EXPECT_EQ(h->call("full_reset", {{"dbName", kSourceDb}}).error, "Invalid database name rejected: " + kSourceDb);
    // Null fails while the arguments are decoded, before there is a name to check, hence the
    // different wording.
    EXPECT_EQ(h->call("full_reset", {{"dbName", nullptr}}).error,
              "invalid args `dbName` for command `full_reset`: invalid type: null, expected a string");

    // The prefix is tested before the name and must match exactly, in lower case and with its
    // colon. A valid file name alone therefore gives the URL error, which quotes the whole input.
    for (const std::string& db : std::vector<std::string>{"SQLITE:" + kAccountDb, kAccountDb, "sqlite", "sqlit:" + kAccountDb, ""}) {
        EXPECT_EQ(h->call("zoq_db_load", {{"db", db}}).error, "invalid connection url: " + db);
        EXPECT_EQ(h->call("zoq_db_check", {{"db", db}}).error, "invalid connection url: " + db);
    }

    // The harness ends before the folders are inspected, so nothing can still be written while
    // they are listed.
    EXPECT_EQ(h->finish(), 0);
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_EQ(read_file(dir.path() / kSourceDb), "keep");
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.insert(e.path().filename().string());
    // The exact set matters: three folders belong to the harness and two files were planted above,
    // so any extra entry would be a file made through one of the refused names.
    EXPECT_EQ(entries, (std::set<std::string>{"cache", "config", "data", kAccountDb, kSourceDb}));
    // The data folder may or may not exist by now, but if it does it must be empty: a refused name
    // leaves neither a database nor a marker.
    if (fs::exists(data()))
        for (const auto& e : fs::directory_iterator(data())) ADD_FAILURE() << "created " << e.path();
}

// `levels` arrays nested in one another, as JSON text.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An absent `db` tells zoq_db_close to close the pools. Reading a malformed argument as an empty
// map would therefore shut databases still in use, which is why these calls must fail.
TEST_F(DbCommandsTest, ArgumentsThatAreNotAMapAreRefusedAndCloseNothing) {
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", kKey}}).ok);
    ASSERT_TRUE(exec("CREATE TABLE t (v)").ok);

    // Arguments that are not a map: refused, and the open pool stays open.
    const std::vector<std::pair<json, std::string>> not_maps = {
        {json::array({kKey}), "invalid type: sequence, expected a map"},
        {kKey, "invalid type: string \"" + kKey + "\", expected a map"},
        {nullptr, "invalid type: null, expected a map"},
        {5, "invalid type: integer `5`, expected a map"},
    };
    for (const auto& [args, why] : not_maps) {
        EXPECT_EQ(h->call("zoq_db_close", args).error, "invalid args for command `zoq_db_close`: " + why) << args;
        EXPECT_EQ(h->call("zoq_db_select", args).error, "invalid args for command `zoq_db_select`: " + why) << args;
    }
    // An answer here proves that the pool survived the refused close calls; a closed one would
    // return an error.
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM t")), json::parse(R"([{"n":0}])"));
}

TEST_F(DbCommandsTest, ArgumentsNestedTooDeepAreRefusedAndTheProcessLives) {
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", kKey}}).ok);
    ASSERT_TRUE(exec("CREATE TABLE t (v)").ok);

    // A bound value nested far beyond the limit: an argument error, nothing
    // written, and the process still answers. The arguments' map is level 1
    // and `values` level 2, so a value may nest 126 levels of its own.
    const std::string deep = nested_arrays(100000);
    for (const std::string cmd : {"zoq_db_execute", "zoq_db_select"}) {
        std::string query = cmd == "zoq_db_execute" ? "INSERT INTO t VALUES (?)" : "SELECT ? AS v";
        // The request is put together as raw text, so the 100,000 levels reach the harness without
        // this test having to build or serialize such a value itself.
        auto r = h->wait(h->send_text(cmd, R"({"db":")" + kKey + R"(","query":")" + query + R"(","values":[)" + deep + "]}"));
        EXPECT_EQ(r.error, "invalid args for command `" + cmd + "`: nested deeper than 128 levels");
    }
    // The outer brackets are the `values` array itself. With the map that makes 2 + 126 = 128
    // levels, exactly the limit; the call below reaches 129 and is refused.
    auto at_limit = exec("INSERT INTO t VALUES (?)", json::parse("[" + nested_arrays(126) + "]"));
    EXPECT_TRUE(at_limit.ok) << at_limit.error;
    EXPECT_EQ(exec("INSERT INTO t VALUES (?)", json::parse("[" + nested_arrays(127) + "]")).error,
              "invalid args for command `zoq_db_execute`: nested deeper than 128 levels");
    // One row: only the value at the limit was stored, and neither refused insert left anything
    // behind.
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM t")), json::parse(R"([{"n":1}])"));
    EXPECT_EQ(h->finish(), 0);
}

// Follows a link in place of the account file through load, execute and check, and shows that its
// target is neither changed nor given companion files.
TEST_F(DbCommandsTest, ADatabaseFileThatIsALinkIsNeverOpened) {
    // The account file replaced by a link to a database elsewhere.
    const fs::path outside = dir.path() / "elsewhere.db";
    make_db(outside, "CREATE TABLE t (v)");
    // The bytes are kept for comparison, since merely opening a database in WAL mode could rewrite
    // its header.
    const std::string before = read_file(outside);
    fs::create_directories(data());
    fs::create_symlink(outside, data() / kAccountDb);

    auto loaded = h->call("zoq_db_load", {{"db", kKey}});
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.error, "refused to open " + kAccountDb + ": " + kAccountDb + " is a symbolic link");
    // A refused load leaves no pool entry, so later statements cannot reach the target either.
    EXPECT_EQ(exec("INSERT INTO t VALUES (1)").error, not_loaded(kKey));
    // The check does not follow the link to report on the target. It answers with a value of its
    // own and not with an error.
    EXPECT_EQ(ok_value(h->call("zoq_db_check", {{"db", kKey}})), "unreadable");
    EXPECT_EQ(h->finish(), 0);
    EXPECT_EQ(read_file(outside), before);
    // SQLite puts these files beside the database it really opens, so one of them next to the
    // target would betray an attempt that left the main file unchanged.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(file_exists(outside.string() + suffix)) << suffix;
    // Refusing must not repair: the link is left where it was.
    EXPECT_TRUE(fs::is_symlink(data() / kAccountDb));

    // A data folder that sits behind a link is the user's choice: it works.
    TempDir other;
    fs::create_directories(other.path() / "real");
    fs::create_symlink(other.path() / "real", other.path() / "via-link");
    // A second harness whose whole root lies behind a link. Only a link at the database or its
    // companions is refused, not one higher up in the path.
    Harness linked(other.path() / "via-link");
    EXPECT_TRUE(linked.call("zoq_db_load", {{"db", kKey}}).ok);
    auto written = linked.call("zoq_db_execute", {{"db", kKey}, {"query", "CREATE TABLE t (v)"}, {"values", json::array()}});
    EXPECT_TRUE(written.ok) << written.error;
    EXPECT_EQ(linked.finish(), 0);
    EXPECT_TRUE(file_exists(other.path() / "real" / "data" / "app.zoqplayer.desktop" / kAccountDb));
}

TEST_F(DbCommandsTest, ADatabaseWithALinkedCompanionIsNeverOpened) {
    // The rounds share one account database: each loads it normally, closes it, swaps one
    // companion for a link and removes that link again at the end.
    for (const std::string suffix : {"-wal", "-shm", "-journal"}) {
        SCOPED_TRACE(suffix);
        ASSERT_TRUE(h->call("zoq_db_load", {{"db", kKey}}).ok);
        ASSERT_TRUE(exec("CREATE TABLE IF NOT EXISTS t (v)").ok);
        // The pool must be closed first, so that the companion is replaced while no connection is
        // using it.
        ASSERT_TRUE(h->call("zoq_db_close", {{"db", kKey}}).ok);

        const fs::path victim = dir.path() / ("victim" + suffix);
        write_file(victim, std::string(4096, 'k'));
        // The companion may be there or not at this point. Removing a missing file is no error,
        // while creating the link over an existing one would be.
        fs::remove(data() / (kAccountDb + suffix));
        fs::create_symlink(victim, data() / (kAccountDb + suffix));

        auto loaded = h->call("zoq_db_load", {{"db", kKey}});
        EXPECT_EQ(loaded.error, "refused to open " + kAccountDb + ": " + kAccountDb + suffix + " is a symbolic link");
        (void)exec("INSERT INTO t VALUES (1)");
        (void)h->call("zoq_db_close", {{"db", kKey}});
        // The answers to the two calls above are ignored on purpose. Whatever they return, the
        // file behind the link must keep its 4,096 bytes.
        EXPECT_EQ(read_file(victim), std::string(4096, 'k'));
        // Removes the link and not its target; left in place, it would make the next round's load
        // fail.
        fs::remove(data() / (kAccountDb + suffix));
    }
}

TEST_F(DbCommandsTest, IntegrityCheckAnswersOnFixtureFiles) {
    // Once the harness answers, its start-up sweep is over: it would finish
    // the pending deletion planted below.
    ASSERT_TRUE(h->call("zoq_db_close").ok);
    fs::create_directories(data());
    // Overwrites the first 8 characters of the UUID with one repeated digit, which gives distinct
    // names that still pass the name check.
    auto account = [](char c) { return "zoqplayer_" + std::string(8, c) + kAccountUuid.substr(8) + ".db"; };
    const std::string sound = account('1'), empty = account('2'), text = account('3'), damaged = account('4'),
                      missing = account('5');
    make_db(data() / sound, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    // A file of zero bytes is a valid empty database to SQLite, hence "ok" below.
    write_file(data() / empty);
    write_file(data() / text, std::string("this is not a database, only text\n") + std::string(4096, 'x'));
    // Three thousand values of 80 characters each, plus an index on them, fill far more than the
    // ten 1,024-byte pages that the damage below reaches into.
    make_db(data() / damaged,
            "PRAGMA page_size = 1024; CREATE TABLE t (x); CREATE INDEX tx ON t (x);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000)"
            " INSERT INTO t SELECT hex(randomblob(40)) FROM c;");
    {
        // Opened for reading and writing together, because output mode alone would truncate the
        // file.
        std::fstream f(data() / damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 6,144 is the start of page 7, so pages 7 to 10 are overwritten. Page 1 with the
        // header stays intact: the file still opens, and the damage shows only when the content is
        // checked.
        f.seekp(1024 * 6);
        f << std::string(1024 * 4, '\x5a');
    }
    make_db(data() / kSourceDb, "CREATE TABLE t (x);");
    write_file(data() / (kSourceDb + ".delete-pending"));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {sound, "ok"}, {empty, "ok"}, {text, "corrupt"}, {damaged, "corrupt"}, {missing, "missing"},
        // The pending marker is not consulted.
        {kSourceDb, "ok"},
    };
    for (const auto& [name, answer] : cases)
        EXPECT_EQ(ok_value(h->call("zoq_db_check", {{"db", "sqlite:" + name}})), answer) << name;
    EXPECT_FALSE(file_exists(data() / missing));  // never created

    // A check beside an open pool of the same file.
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", "sqlite:" + sound}}).ok);
    EXPECT_EQ(ok_value(h->call("zoq_db_check", {{"db", "sqlite:" + sound}})), "ok");
}

// Covers two things a load does before handing out a pool: upgrading an old catalogue, once, and
// acting on a deletion marker, which means refusal for a source but a fresh start for an account.
TEST_F(DbCommandsTest, LoadUpgradesAnOldCatalogueOnceAndHonoursMarkers) {
    fs::create_directories(data());
    make_db(data() / kSourceDb, std::string(kOldCatalogSql) +
                                    "INSERT INTO categories VALUES ('1', 'Films', 'movie');"
                                    "INSERT INTO movies VALUES (10, 'A', '1');");
    const std::string key = "sqlite:" + kSourceDb;
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", key}})), key);
    // The upgraded table offers `sort_order`, with 0 for the row that existed before.
    EXPECT_EQ(ok_value(select("SELECT type, id, sort_order FROM categories", json::array(), key)),
              json::parse(R"([{"type":"movie","id":"1","sort_order":0}])"));
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", key}})), key);
    // Ended before its stderr is read, so that a second upgrade message could not arrive after the
    // search.
    EXPECT_EQ(h->finish(), 0);
    const std::string line = "[secure_db] categories: cl\u00e9 (type, num\u00e9ro) install\u00e9e";
    std::string err = h->stderr_text();
    auto first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching again from one character past the first hit finds any repetition; the second load
    // must not have upgraded again.
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "written twice";

    // A source catalogue with a marker is refused and not created.
    restart();
    write_file(data() / (kSourceDb2 + ".delete-pending"));
    EXPECT_EQ(h->call("zoq_db_load", {{"db", "sqlite:" + kSourceDb2}}).error, "Source catalogue deleted");
    EXPECT_FALSE(file_exists(data() / kSourceDb2));

    // An account database with a marker and a leftover WAL starts afresh, empty.
    make_db(data() / kAccountDb, "CREATE TABLE old (x);");
    // Deleting the main file alone would not do: a leftover log must not be paired with the new
    // database.
    write_file(data() / (kAccountDb + "-wal"), "foreign wal");
    write_file(data() / (kAccountDb + ".delete-pending"));
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", kKey}})), kKey);
    EXPECT_FALSE(file_exists(data() / (kAccountDb + ".delete-pending")));
    // An empty schema shows that the table `old` went with the deleted file.
    EXPECT_EQ(ok_value(select("SELECT count(*) AS n FROM sqlite_master")), json::parse(R"([{"n":0}])"));
}

// The marker outlives the files so that a load later in the same run cannot bring the catalogue
// back; the next start's sweep then frees the name.
TEST_F(DbCommandsTest, DeleteSourceCatalogEvictsDeletesAndKeepsTheMarkerUntilTheNextStart) {
    const std::string key = "sqlite:" + kSourceDb;
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", key}}).ok);
    ASSERT_TRUE(exec("CREATE TABLE live (stream_id INTEGER); INSERT INTO live VALUES (1)", json::array(), key).ok);
    // Planted by hand to stand for an interrupted copy, which the deletion must clear along with
    // the catalogue.
    write_file(data() / (kSourceDb + ".copy-tmp"));
    write_file(data() / (kSourceDb + ".copy-tmp-journal"));

    EXPECT_TRUE(ok_value(h->call("delete_source_catalog", {{"dbName", kSourceDb}})).is_null());
    for (const auto& f : {kSourceDb, kSourceDb + "-wal", kSourceDb + "-shm", kSourceDb + ".copy-tmp",
                          kSourceDb + ".copy-tmp-journal"})
        EXPECT_FALSE(file_exists(data() / f)) << f;
    EXPECT_TRUE(file_exists(data() / (kSourceDb + ".delete-pending")));
    // The pool was evicted and not just closed, so the key is unknown again.
    EXPECT_EQ(select("SELECT 1", json::array(), key).error, not_loaded(key));
    EXPECT_EQ(h->call("zoq_db_load", {{"db", key}}).error, "Source catalogue deleted");
    // The refused load must not have created an empty file under the deleted name.
    EXPECT_FALSE(file_exists(data() / kSourceDb));

    // A catalogue that never existed: the marker alone.
    EXPECT_TRUE(ok_value(h->call("delete_source_catalog", {{"dbName", kSourceDb2}})).is_null());
    EXPECT_TRUE(file_exists(data() / (kSourceDb2 + ".delete-pending")));

    // The next start's sweep removes the markers; the names are usable again.
    restart();
    EXPECT_FALSE(file_exists(data() / (kSourceDb + ".delete-pending")));
    EXPECT_FALSE(file_exists(data() / (kSourceDb2 + ".delete-pending")));
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", key}})), key);
    h->finish();
    EXPECT_TRUE(h->wait_stderr("[Storage] Catalogue d'une source supprim\u00e9e effac\u00e9 au lancement"));
}

// Two resets of the same account: the first meets an open account pool and can do only part of the
// work, the second runs after closing and completes it.
TEST_F(DbCommandsTest, FullResetWithTheAccountStillOpenThenAfterClosing) {
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", kKey}}).ok);
    ASSERT_TRUE(exec("CREATE TABLE profile (x); INSERT INTO profile VALUES (1)").ok);
    make_db(data() / kIndexDb, "CREATE TABLE titles (x);");
    write_file(data() / (kIndexDb + ".build-tmp"));
    // Unlike the account's pool, an open source pool does not hold up the reset: it is evicted and
    // its files are deleted.
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", "sqlite:" + kSourceDb}}).ok);  // open: evicted by the reset
    ASSERT_TRUE(exec("CREATE TABLE live (x)", json::array(), "sqlite:" + kSourceDb).ok);
    write_file(data() / (kSourceDb2 + ".copy-tmp"));  // an interrupted copy counts as its catalogue
    // A catalogue that the reset of this account must leave alone; it is checked after both
    // resets.
    make_db(data() / kOtherSourceDb, "CREATE TABLE live (x);");
    fs::create_directories(data() / "m3u_files");
    write_file(data() / "m3u_files" / "list.m3u", "#EXTM3U");
    write_file(data() / "iptv_data.json", "{}");

    // The page still holds the account database: its deletion fails and is
    // left to the next load; the index and the source catalogues go anyway.
    auto held = h->call("full_reset", {{"dbName", kAccountDb}});
    EXPECT_FALSE(held.ok);
    // The reset does not close the account's pool by itself. It retries, gives up after the third
    // attempt and leaves the marker for the next load.
    EXPECT_EQ(held.error, "Failed to delete " + kAccountDb + " after 3 attempts: Device or resource busy (os error 16)");
    EXPECT_TRUE(file_exists(data() / kAccountDb));
    EXPECT_TRUE(file_exists(data() / (kAccountDb + ".delete-pending")));
    for (const auto& f : {kIndexDb, kIndexDb + ".build-tmp", kSourceDb, kSourceDb + "-wal", kSourceDb2 + ".copy-tmp"})
        EXPECT_FALSE(file_exists(data() / f)) << f;
    EXPECT_TRUE(file_exists(data() / (kSourceDb + ".delete-pending")));
    EXPECT_TRUE(file_exists(data() / (kSourceDb2 + ".delete-pending")));
    EXPECT_TRUE(file_exists(data() / kOtherSourceDb));
    // The imported lists and the JSON file go only once the account database itself is deleted, so
    // they survive the failed reset and are gone after the second.
    EXPECT_TRUE(file_exists(data() / "m3u_files" / "list.m3u"));
    EXPECT_TRUE(file_exists(data() / "iptv_data.json"));
    EXPECT_EQ(select("SELECT 1", json::array(), "sqlite:" + kSourceDb).error, not_loaded("sqlite:" + kSourceDb));
    EXPECT_EQ(ok_value(select("SELECT x FROM profile")), json::parse(R"([{"x":1}])"));  // still usable

    // Closed, the next load finishes the deletion and starts empty.
    EXPECT_EQ(ok_value(h->call("zoq_db_close", {{"db", kKey}})), true);
    EXPECT_EQ(ok_value(h->call("zoq_db_load", {{"db", kKey}})), kKey);
    EXPECT_FALSE(file_exists(data() / (kAccountDb + ".delete-pending")));
    // The load succeeded on a new, empty file, so the error is about the table and not about the
    // database.
    EXPECT_EQ(select("SELECT x FROM profile").error, "error returned from database: (code: 1) no such table: profile");

    // Closes the pool that was just reloaded; left open, it would make the second reset fail like
    // the first.
    EXPECT_EQ(ok_value(h->call("zoq_db_close")), true);
    EXPECT_TRUE(ok_value(h->call("full_reset", {{"dbName", kAccountDb}})).is_null());
    EXPECT_FALSE(file_exists(data() / kAccountDb));
    EXPECT_FALSE(file_exists(data() / "m3u_files"));
    EXPECT_FALSE(file_exists(data() / "iptv_data.json"));
    EXPECT_TRUE(file_exists(data() / kOtherSourceDb));
    EXPECT_EQ(h->finish(), 0);
    const std::string err = h->stderr_text();
    // Two retry lines are expected for three attempts, as the failure of the third is what the
    // call returned.
    for (const std::string line : {"[Storage] Essai 1/3 pour base (resource busy)", "[Storage] Essai 2/3 pour base (resource busy)",
                                   "[Full Reset] Suppression de la base termin\u00e9e au lancement",
                                   "[Full Reset] Deleted: iptv_data.json", "[Full Reset] All data files removed"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

// An account with no index, catalogues or imported files: their absence must not fail the reset,
// and no marker may remain for the account or for the index that never existed.
TEST_F(DbCommandsTest, FullResetOfABareAccount) {
    ASSERT_TRUE(h->call("zoq_db_load", {{"db", kKey}}).ok);
    ASSERT_TRUE(h->call("zoq_db_close").ok);
    EXPECT_TRUE(ok_value(h->call("full_reset", {{"dbName", kAccountDb}})).is_null());
    EXPECT_FALSE(file_exists(data() / kAccountDb));
    EXPECT_FALSE(file_exists(data() / (kAccountDb + ".delete-pending")));
    EXPECT_FALSE(file_exists(data() / (kIndexDb + ".delete-pending")));
    h->finish();
    EXPECT_TRUE(h->wait_stderr("[Full Reset] All data files removed"));
}

TEST_F(DbCommandsTest, StartupSweepFinishesPendingDeletionsAndRemovesLeftovers) {
    // The fixture's own harness has to be gone before files are planted, or its sweep could take
    // them and the new start would prove nothing.
    h->finish();
    fs::create_directories(data());
    // Files are written empty, so what the sweep does with them follows from their names and
    // neighbours. A marker with no database beside it is a leftover too.
    const std::vector<std::string> removed = {
        kSourceDb2 + ".copy-tmp-journal",  // a journal without its copy
        kSourceDb2 + ".copy-tmp",
        kIndexDb + ".build-tmp",
        kIndexDb + ".build-tmp-journal",
        kIndexDb + ".delete-pending",  // an index whose files are gone already
        kSourceDb, kSourceDb + "-wal", kSourceDb + ".delete-pending",
    };
    // Near misses: names that resemble the leftovers but do not fit a known database, and an
    // account whose pending deletion waits for its next load, not for the sweep.
    const std::vector<std::string> kept = {
        "zoqcat_bad.db.copy-tmp",      // the stem is not a source catalogue
        kAccountDb, kAccountDb + ".delete-pending",  // finished at its next load
        kOtherSourceDb, "settings.json", "zoqidx_x.db.build-tmp",
    };
    for (const auto& f : removed) write_file(data() / f);
    for (const auto& f : kept) write_file(data() / f);
    h = std::make_unique<Harness>(dir.path());
    // Ending the harness before looking means the folder is checked once the sweep can no longer
    // be at work on it.
    EXPECT_EQ(h->finish(), 0);
    for (const auto& f : removed) EXPECT_FALSE(file_exists(data() / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(file_exists(data() / f)) << f;
}

}  // namespace
