// The background checkpoint of a bulk writer: while one connection fills a
// database in WAL mode with many transactions, a second connection on its own
// thread copies each committed part of the log into the database file, so
// that the log's and the file's syncs overlap the writer's own work instead of
// stopping it at every automatic checkpoint. Calls SQLite and the connection
// opener of sqlite_pool.hpp.
//
// Meanwhile the writer's automatic checkpoint is off: its commits hand the
// log's length to the checkpoint thread (through the connection's WAL hook).
// The log stays bounded: before a transaction the writer calls
// before_transaction(), which, once the log has grown past its cap, waits for
// one checkpoint pass over everything committed, so that the next transaction
// starts the log again from its beginning (as after an automatic checkpoint).
// Checkpoints are passive, as the automatic ones are: they never wait for the
// database's readers, and their errors are left to the next pass.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/sqlite_pool.hpp"

namespace zoq::storage {

class BackgroundCheckpoint {
public:
    // 64 MiB of log at the default page size of 4 KiB.
    static constexpr int kDefaultCapFrames = 16384;

    // Starts on `writer`, an open connection in WAL mode used by one thread.
    // Nothing (and the writer left as it is) when the second connection cannot
    // be opened or the database is not in WAL mode.
    static std::unique_ptr<BackgroundCheckpoint> start(sqlite3* writer, int cap_frames = kDefaultCapFrames);

    // Stops the thread (after the pass it is running) and gives the writer its
    // automatic checkpoint back. On the writer's thread, outside a transaction.
    ~BackgroundCheckpoint();
    BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
    BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

    // On the writer's thread, before it begins a transaction.
    void before_transaction();

private:
    BackgroundCheckpoint(sqlite3* writer, DbConnection checkpointer, int restore_frames, int cap_frames);
    static int on_commit(void* self, sqlite3* db, const char* schema, int log_frames);
    void run();

    sqlite3* writer_;
    DbConnection checkpointer_;
    const int restore_frames_;  // the writer's automatic checkpoint before the start
    const int cap_frames_;

    std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a commit, a request or the stop
    std::condition_variable done_;  // the writer: a pass ended
    int log_frames_ = 0;            // the log's length after the last commit
    bool pending_ = false;          // commits since the last pass began
    bool stop_ = false;
    std::uint64_t passes_begun_ = 0, passes_ended_ = 0;
    std::thread thread_;
};

}  // namespace zoq::storage
