// The page's generic database access: the registry ZoqDatabases of open
// connection pools, the commands that open, query, execute against, check and
// close databases by name, the SQL authorizer every pooled connection carries,
// and the conversion of values between JSON and SQLite.
//
// Other modules use only evict_database (before they delete or rewrite a
// database file) and close_all_databases (the exit hook).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "storage/sqlite_pool.hpp"

namespace zoq::storage {

class FairRwLock;

// The managed state of the database commands: a fair (first come, first
// served) read/write lock around a map from connection key ("sqlite:" + file
// name, exactly as zoq_db_load received it) to an open pool. Select, execute
// and close hold the read lock for their whole run; the registration in
// zoq_db_load and evict_database take the write lock. Created empty at
// start-up, lives until the process ends.
class ZoqDatabases {
public:
    ZoqDatabases();
    ~ZoqDatabases();
    ZoqDatabases(const ZoqDatabases&) = delete;
    ZoqDatabases& operator=(const ZoqDatabases&) = delete;

    // Runs f(map) under the read lock.
    using Map = std::unordered_map<std::string, std::shared_ptr<SqlitePool>>;
    template <class F>
    auto with_read(F&& f);
    // Stores a pool under the key (write lock); returns the pool it replaced.
    std::shared_ptr<SqlitePool> insert(const std::string& key, std::shared_ptr<SqlitePool> pool);
    // Removes the key (write lock); returns the removed pool.
    std::shared_ptr<SqlitePool> remove(const std::string& key);

    FairRwLock& lock() { return *lock_; }
    Map& map_unlocked() { return map_; }

    // A step zoq_db_load runs (on the blocking pool) on every existing file
    // before it registers its pool; set once at start-up by a higher layer
    // (the catalogue restores the indexes that a cut write left missing), so
    // storage needs no knowledge of what the file holds. Returns a line for
    // standard error, empty when it had nothing to say; never fails the load.
    using OpenStep = std::function<std::string(const std::filesystem::path& file)>;
    void set_open_step(OpenStep step) { open_step_ = std::move(step); }
    const OpenStep& open_step() const { return open_step_; }

private:
    std::unique_ptr<FairRwLock> lock_;
    Map map_;
    OpenStep open_step_;
};

// Removes "sqlite:" + name from the registry and closes its pool, waiting for
// its connections in use. A name without a pool: returns at once. Never fails.
void evict_database(ZoqDatabases& databases, std::string_view name);

// Closes every registered pool (entries stay); waits without time-out.
void close_all_databases(ZoqDatabases& databases);

// ---- command bodies (the command table is storage_commands()) ----

Reply connect_database(core::App& app, ZoqDatabases& databases, const std::string& db);  // zoq_db_load
Reply db_select(ZoqDatabases& databases, const std::string& db, const std::string& query,
                const Json& values);
Reply db_execute(ZoqDatabases& databases, const std::string& db, const std::string& query,
                 const Json& values);
Reply db_close(ZoqDatabases& databases, const std::optional<std::string>& db);
Reply db_check(core::App& app, const std::string& db);  // zoq_db_check

// One check at a time; a check that finds it set answers "unreadable".
extern std::atomic<bool> DB_CHECK_RUNNING;

// ---- authorizer and value conversion ----

// The after-connect hook of the page's pools: no attached database
// (SQLITE_LIMIT_ATTACHED 0) and authorize_action as authorizer. Error:
// "SQLite authorizer not installed (code N)".
Result<void, DbError> install_authorizer(sqlite3* db);

// SQLite's authorizer callback: refuses trigger and view creation, ATTACH and
// DETACH, every pragma but a plain read of data_version, and the SQL functions
// load_extension and fts3_tokenizer; allows everything else.
int authorize_action(void* user_data, int action, const char* arg1, const char* arg2,
                     const char* database, const char* trigger);

// Binds values[offset + i - 1] to parameter i of the statement, for every
// parameter it has (missing values stay NULL); returns how many parameters
// the statement has. null -> NULL; an integer number within 64 bits ->
// INTEGER, any other number -> REAL; string -> TEXT; true/false -> TEXT
// "true"/"false"; arrays and objects -> their compact JSON text.
int bind_json_values(sqlite3_stmt* stmt, const Json& values, std::size_t offset);

// One result value as JSON: NULL -> null, INTEGER -> integer, REAL -> number
// (infinite -> null), TEXT -> string (invalid UTF-8 -> null), BLOB -> array of
// byte values. Any other type: "unsupported datatype: " + name.
Result<Json> column_to_json(sqlite3_stmt* stmt, int column);
// The bytes of a reply's JSON text while it is written; encoded_reply takes
// them over without a copy. Appending keeps to the reserved capacity (no zero
// fill), so reserved pages cost no memory until they are written.
using JsonBytes = std::vector<std::uint8_t>;
inline void append_bytes(JsonBytes& out, std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out.insert(out.end(), p, p + s.size());
}
// The same value written straight as JSON text onto out (the select reply is
// encoded without building a tree); the text is the one the JSON library
// gives column_to_json's value.
Status append_column_json(JsonBytes& out, sqlite3_stmt* stmt, int column);

// ---- the registry's lock ----

// First come, first served read/write lock: a waiting writer holds back every
// reader that arrives after it.
class FairRwLock {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();
    // How many callers wait for the lock now.
    std::size_t waiting();

private:
    struct Waiter {
        bool writer;
        bool granted = false;
    };
    bool grantable(const Waiter& w) const;
    void grant_front();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Waiter*> queue_;
    int readers_ = 0;
    bool writer_ = false;
};

template <class F>
auto ZoqDatabases::with_read(F&& f) {
    lock_->lock_shared();
    struct Unlock {
        FairRwLock* l;
        ~Unlock() { l->unlock_shared(); }
    } unlock{lock_.get()};
    return f(map_);
}

}  // namespace zoq::storage
