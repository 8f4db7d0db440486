// The connection pool and the registry: fair read/write lock, closing that
// waits for connections in use, closed and timed-out pools, transactions left
// open, eviction, and the held-file registry.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "harness_client.hpp"
#include "storage/db_registry.hpp"
#include "storage_fixtures.hpp"

using namespace zoq::storage;
using namespace zoq::test;

namespace {

// Polls a state the other thread makes visible, so the tests need no sleeps. There is no time
// limit: a condition that never comes true hangs the test.
void wait_until(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
}

class PoolTest : public ::testing::Test {
protected:
    // The file has to exist beforehand, because the pool opens databases but does not create them.
    void SetUp() override { make_db(path, "CREATE TABLE t (x)"); }
    std::shared_ptr<SqlitePool> pool(PoolOptions options = {}, AfterConnect hook = install_authorizer) {
        return SqlitePool::create(path, options, std::move(hook));
    }
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::filesystem::path path = dir.path() / kAccountDb;
};

TEST(FairRwLock, AWaitingWriterHoldsBackLaterReaders) {
    FairRwLock lock;
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const char* who) {
        std::lock_guard<std::mutex> g(mutex);
        order.push_back(who);
    };
    lock.lock_shared();  // a long select
    std::thread writer([&] {
        lock.lock();
        note("writer");
        lock.unlock();
    });
    // The writer must be queued before the reader thread starts, or the reader could share the
    // lock at once and the order would prove nothing.
    wait_until([&] { return lock.waiting() == 1; });
    std::thread reader([&] {
        lock.lock_shared();
        note("reader");
        lock.unlock_shared();
    });
    wait_until([&] { return lock.waiting() == 2; });
    // Noted while the shared lock is still held, so neither waiting thread can write its entry
    // first. The writer then goes ahead of the reader, although that reader could have shared the
    // lock from the start.
    note("first reader done");
    lock.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first reader done", "writer", "reader"}));
}

TEST_F(PoolTest, CloseWaitsForTheConnectionInUseAndFailsLaterAcquires) {
    auto p = pool();
    auto conn = p->acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE(is_db_file_held(path));
    EXPECT_TRUE(is_db_file_held(std::filesystem::path(path.string() + "-wal")));

    std::atomic<bool> given_back{false}, closed{false};
    std::thread closer([&] {
        p->close();
        EXPECT_TRUE(given_back.load());  // close returned only after the connection came back
        closed = true;
    });
    // The pool reads as closed while close() is still waiting, which is why the acquire below is
    // refused straight away.
    wait_until([&] { return p->is_closed(); });
    auto refused = p->acquire();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "attempted to acquire a connection on a closed pool");
    EXPECT_FALSE(closed.load());
    // Set before the connection is given back, so the closer thread cannot return from close() and
    // find it still false.
    given_back = true;
    { auto done = std::move(conn).value(); }
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(p->open_connections(), 0u);
    EXPECT_FALSE(is_db_file_held(path));
    p->close();  // again: nothing to do
}

TEST_F(PoolTest, AFailingHookEndsInThePoolTimeOut) {
    PoolOptions options;
    // Long enough for a second attempt after the first pause (10 ms) even
    // when opening a connection is slow (a loaded machine, a sanitizer build).
    options.acquire_timeout = std::chrono::seconds(2);
    std::atomic<int> attempts{0};
    // The hook fails for each new connection. The caller sees the pool's time-out rather than the
    // hook's own error, and the failed connections are closed, leaving no file held.
    auto p = pool(options, [&](sqlite3*) -> zoq::Result<void, DbError> {
        ++attempts;
        return DbError{DbError::Kind::Configuration, 21, "SQLite authorizer not installed (code 21)"};
    });
    auto r = p->acquire();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "pool timed out while waiting for an open connection");
    EXPECT_GE(attempts.load(), 2);  // retried with a pause
    EXPECT_EQ(p->open_connections(), 0u);
    EXPECT_FALSE(is_db_file_held(path));
}

TEST_F(PoolTest, AMissingFileIsNeverCreatedByThePool) {
    auto p = SqlitePool::create(dir.path() / kSourceDb, {}, install_authorizer);
    auto r = p->acquire();
    ASSERT_FALSE(r.ok());
    // A failed open is reported with SQLite's own error, unlike a failing hook, which ends in the
    // time-out.
    EXPECT_EQ(r.error().text(), "error returned from database: (code: 14) unable to open database file");
    EXPECT_FALSE(file_exists(dir.path() / kSourceDb));
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackWhenTheConnectionComesBack) {
    PoolOptions one;
    // With a limit of one, the second acquire cannot be served by another connection already open
    // in the pool, which would hide a transaction left behind.
    one.max_connections = 1;
    auto p = pool(one);
    {
        auto conn = p->acquire();
        ASSERT_TRUE(conn.ok());
        sqlite3_exec(conn.value().handle(), "BEGIN; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    }
    auto conn = p->acquire();
    ASSERT_TRUE(conn.ok());
    // Non-zero means that no transaction is open. The count of 0 then shows that the insert was
    // rolled back, not committed.
    EXPECT_TRUE(sqlite3_get_autocommit(conn.value().handle()));
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM t"), "0");
}

TEST_F(PoolTest, EvictionRemovesAndClosesAndTheRegistryMisses) {
    ZoqDatabases databases;
    const std::string key = "sqlite:" + kAccountDb;
    auto p = pool();
    databases.insert(key, p);
    auto before = db_select(databases, key, "SELECT count(*) AS n FROM t", nlohmann::json::array());
    ASSERT_TRUE(before.ok()) << before.error();
    evict_database(databases, "zoqcat_never_loaded.db");  // nothing to do
    // Eviction takes the bare file name, while the registry is keyed by the "sqlite:" form.
    evict_database(databases, kAccountDb);
    EXPECT_TRUE(p->is_closed());
    EXPECT_FALSE(is_db_file_held(path));
    EXPECT_EQ(db_select(databases, key, "SELECT 1", nlohmann::json::array()).error(), "database " + key + " not loaded");
}

TEST_F(PoolTest, ClosingEveryPoolAtExitWaitsForARunningStatement) {
    ZoqDatabases databases;
    auto p = pool();
    databases.insert("sqlite:" + kAccountDb, p);
    auto busy = p->acquire();  // a statement still running
    ASSERT_TRUE(busy.ok());
    std::atomic<bool> returned{false};
    std::thread exit_hook([&] {
        close_all_databases(databases);
        EXPECT_TRUE(returned.load());
    });
    wait_until([&] { return p->is_closed(); });
    // Raised before the connection goes back, so the check in the exit thread fails if
    // close_all_databases returns early.
    returned = true;
    { auto done = std::move(busy).value(); }
    exit_hook.join();
    EXPECT_EQ(p->open_connections(), 0u);
}

}  // namespace
