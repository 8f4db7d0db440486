// The SQLite connections of every database of the program: one stand-alone
// connection (DbConnection) opened with the program's fixed hardening, and the
// connection pool (SqlitePool) behind the page's generic commands. Calls
// SQLite, the statement type (storage/statement.hpp, which also holds the
// error value DbError) and the held-files registry.
//
// Every connection opened here has SQLITE_DBCONFIG_DEFENSIVE on and the FTS3
// tokenizer switch off, is opened without following a link (and refused when
// a companion file is one), and registers its file as held for as long as it
// is open (see db_files.hpp).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "storage/db_files.hpp"
#include "storage/statement.hpp"

namespace zoq::storage {

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

// How one connection is opened.
struct DbOpenOptions {
    bool create = false;       // create the file when missing (stale -wal/-shm are removed first)
    bool read_only = false;
    bool wal_on_create = false;  // a file created by this open is switched to WAL
    int busy_timeout_ms = 5000;
    bool foreign_keys = true;
};

// One open SQLite connection, closed when destroyed. Move-only. Its file is
// registered as held while it is open.
class DbConnection {
public:
    DbConnection() = default;
    ~DbConnection();
    DbConnection(DbConnection&& other) noexcept;
    DbConnection& operator=(DbConnection&& other) noexcept;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    static Result<DbConnection, DbError> open(const std::filesystem::path& path, const DbOpenOptions& options);

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // Closes now; the engine's error of the close, if any.
    Result<void> close();

    // Runs a text of statements without parameters; the engine's error.
    Result<void, DbError> exec(const char* sql);

private:
    sqlite3* db_ = nullptr;
    HeldFileLease lease_;
};

// The same open with the error as text, for the catalogue writers of other
// modules: "error returned from database: (code: N) message".
Result<DbConnection> open_db_connection(const std::filesystem::path& path, const DbOpenOptions& options);

// ---- the pool ----

struct PoolOptions {
    int busy_timeout_ms = 5000;
    bool foreign_keys = true;
    std::size_t statement_cache = 100;  // prepared statements kept per connection
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::milliseconds idle_timeout{600000};
    std::chrono::milliseconds max_lifetime{1800000};
    bool test_before_acquire = true;
};

// Run on every new connection before it is handed out; a failure closes the
// connection and the pool tries again with a growing pause.
using AfterConnect = std::function<Result<void, DbError>(sqlite3*)>;

class SqlitePool;

// One connection of a pool with its statement cache.
class PooledConnectionData;

// A statement of a pooled connection: one of the connection's cache, reset
// and unbound when this ends, or one of its own, finalized then. Empty for a
// text without a statement. Ends before its connection is given back, and
// before the next statement of the same connection is prepared (which may
// drop the oldest of the cache).
class PooledStatement {
public:
    PooledStatement() = default;
    explicit PooledStatement(Statement* cached) : cached_(cached) {}
    explicit PooledStatement(Statement owned) : owned_(std::move(owned)) {}
    PooledStatement(PooledStatement&& other) noexcept
        : cached_(std::exchange(other.cached_, nullptr)), owned_(std::move(other.owned_)) {}
    PooledStatement& operator=(PooledStatement&&) = delete;
    PooledStatement(const PooledStatement&) = delete;
    ~PooledStatement() {
        if (cached_) {
            cached_->reset();
            cached_->clear_bindings();
        }
    }

    Statement& get() { return cached_ ? *cached_ : owned_; }
    explicit operator bool() const { return cached_ || owned_; }

private:
    Statement* cached_ = nullptr;
    Statement owned_;
};

// A connection taken from a pool; given back when destroyed (always: nothing
// may keep a connection, or closing the pool at exit would wait for ever).
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();

    sqlite3* handle() const;
    // The first statement of `sql`: from the connection's cache when the text
    // is that one statement, else freshly prepared (and kept when it is);
    // empty for a text without a statement. `tail` receives the rest of the text.
    Result<PooledStatement, DbError> prepare_cached(std::string_view sql, std::string_view* tail);

private:
    friend class SqlitePool;
    PooledConnection(std::shared_ptr<SqlitePool> pool, std::unique_ptr<PooledConnectionData> data);
    std::shared_ptr<SqlitePool> pool_;
    std::unique_ptr<PooledConnectionData> data_;
};

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
public:
    // A pool on an existing file (its connections never create it).
    static std::shared_ptr<SqlitePool> create(std::filesystem::path path, PoolOptions options,
                                              AfterConnect after_connect);
    ~SqlitePool();

    // A connection: an idle one (tested first), or a new one while fewer than
    // max_connections are open; otherwise waits in arrival order. Fails with
    // the closed-pool error, the time-out error or the engine's open error.
    Result<PooledConnection, DbError> acquire();

    // Marks the pool closed (waiters and later acquires fail at once), closes
    // the idle connections and waits, without time-out, until every
    // connection in use has come back. Never fails; may be called again.
    void close();
    bool is_closed() const;

    const std::filesystem::path& path() const { return path_; }
    std::size_t open_connections() const;

    // Closes idle connections past their idle time or lifetime.
    void reap();

private:
    SqlitePool(std::filesystem::path path, PoolOptions options, AfterConnect after_connect);
    friend class PooledConnection;
    void give_back(std::unique_ptr<PooledConnectionData> data);
    Result<std::unique_ptr<PooledConnectionData>, DbError> connect();

    struct Waiter;
    std::filesystem::path path_;
    PoolOptions options_;
    AfterConnect after_connect_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<PooledConnectionData>> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t size_ = 0;  // open connections, idle or in use, plus those being opened
    bool closed_ = false;
};

}  // namespace zoq::storage
