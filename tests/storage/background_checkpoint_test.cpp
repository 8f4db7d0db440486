// The background checkpoint of a bulk writer on a real WAL database: the log
// stays under its cap while the writer's own checkpoint is off, the committed
// rows reach the database file, the writer's setting comes back, and nothing
// starts where there is no log to checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "harness_client.hpp"
#include "storage/background_checkpoint.hpp"
#include "storage/sqlite_pool.hpp"
#include "storage_fixtures.hpp"

using namespace zoq::storage;
using namespace zoq::test;

namespace {

DbConnection open_db(const std::filesystem::path& path) {
    DbOpenOptions options;
    options.create = true;
    auto opened = DbConnection::open(path, options);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return std::move(opened).value();
}

std::string pragma(sqlite3* db, const char* sql) {
    auto st = Statement::prepare(db, sql);
    if (!st || st->step() != Step::Row) return "?";
    return st->column_string(0);
}

std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

TEST(BackgroundCheckpoint, KeepsTheLogUnderItsCapAndGivesTheWriterItsCheckpointBack) {
    TempDir dir;
    const auto path = dir.path() / "bulk.db";
    DbConnection conn = open_db(path);
    sqlite3* db = conn.handle();
    ASSERT_TRUE(exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 777; CREATE TABLE t (v BLOB)").ok());

    constexpr int kCap = 64;  // frames
    auto checkpoint = BackgroundCheckpoint::start(db, kCap);
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(pragma(db, "PRAGMA wal_autocheckpoint"), "0");
    std::uintmax_t largest_log = 0;
    auto insert = Statement::prepare(db, "INSERT INTO t (v) VALUES (zeroblob(1000))");
    ASSERT_TRUE(insert.ok());
    for (int tx = 0; tx < 50; ++tx) {  // about 50 pages each
        checkpoint->before_transaction();
        ASSERT_TRUE(exec(db, "BEGIN").ok());
        for (int row = 0; row < 200; ++row) {
            ASSERT_EQ(insert->step(), Step::Done);
            insert->reset();
        }
        ASSERT_TRUE(exec(db, "COMMIT").ok());
        largest_log = std::max(largest_log, size_of(path.string() + "-wal"));
    }
    checkpoint.reset();

    // 2,500 pages were written: without checkpoints the log would hold them
    // all; under the cap it holds the cap and one transaction at most.
    const std::uintmax_t frame = 4096 + 24;
    EXPECT_LE(largest_log, (kCap + 2 * 60) * frame + 32);
    EXPECT_GT(size_of(path), 2000u * 4096);  // copied into the database file
    EXPECT_EQ(pragma(db, "PRAGMA wal_autocheckpoint"), "777");
    EXPECT_EQ(pragma(db, "SELECT COUNT(*) FROM t"), "10000");
}

TEST(BackgroundCheckpoint, StartsOnlyOnALog) {
    TempDir dir;
    DbConnection rollback = open_db(dir.path() / "rollback.db");
    ASSERT_TRUE(exec(rollback.handle(), "PRAGMA journal_mode = DELETE; CREATE TABLE t (v)").ok());
    EXPECT_FALSE(BackgroundCheckpoint::start(rollback.handle()));

    sqlite3* memory = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &memory), SQLITE_OK);
    EXPECT_FALSE(BackgroundCheckpoint::start(memory));
    sqlite3_close(memory);
    EXPECT_FALSE(BackgroundCheckpoint::start(nullptr));
}

}  // namespace
