// SQLite connections and the connection pool of the page's databases: the
// hardening every connection gets, the held-file lease it keeps while open,
// the per-connection statement cache, first-come-first-served waiting for a
// connection, and closing that waits for every connection in use.
//
// A connection runs its SQLite calls on the task thread that holds it: tasks
// of the runtime are threads of their own (the worker pool grows on demand),
// so a task waiting in SQLite never holds up another task, and a connection
// is used by one thread at a time (opened without SQLite's per-connection mutex).
#include "storage/sqlite_pool.hpp"

#include <list>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "storage/file_ops.hpp"

namespace zoq::storage {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::secure_db";

using Clock = std::chrono::steady_clock;

// Settings every connection of the program gets before anything else runs on
// it: no writes to the schema or shadow tables by page SQL, no two-argument
// fts3_tokenizer (Debian's SQLite has it enabled, and it accepts raw pointers).
void harden(sqlite3* db) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
}

bool only_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace

// ---- one connection ----

DbConnection::~DbConnection() { (void)close(); }

DbConnection::DbConnection(DbConnection&& other) noexcept : db_(other.db_), lease_(std::move(other.lease_)) {
    other.db_ = nullptr;
}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
    if (this != &other) {
        (void)close();
        db_ = other.db_;
        other.db_ = nullptr;
        lease_ = std::move(other.lease_);
    }
    return *this;
}

Result<void> DbConnection::close() {
    if (!db_) return {};
    // Every statement is finalised by its owner before this point; close_v2
    // still frees the handle if one was missed.
    int rc = sqlite3_close_v2(db_);
    std::string error = rc == SQLITE_OK ? "" : sqlite3_errstr(rc);
    db_ = nullptr;
    lease_ = HeldFileLease();
    if (rc != SQLITE_OK) return fail("error returned from database: (code: " + std::to_string(rc) + ") " + error);
    return {};
}

Result<void, DbError> DbConnection::exec(const char* sql) { return storage::exec(db_, sql); }

Result<DbConnection, DbError> DbConnection::open(const std::filesystem::path& path, const DbOpenOptions& options) {
    bool created = false;
    if (options.create && !entry_exists(path)) {
        if (Status st = remove_stale_companions(path); !st)
            return DbError{DbError::Kind::Io, 0, st.error()};
        created = true;
    }
    // A database file, journal, WAL or shared-memory file planted as a link
    // must never take the database's writes outside the data folder. SQLite
    // refuses a linked database file under SQLITE_OPEN_NOFOLLOW (below, which
    // also covers a link planted after this check), but its own open of a
    // linked companion fails only at the first write, with an I/O error:
    // both are refused here first, with a text that says why.
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path companion = path;
        companion += suffix;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(companion, ec))) {
            LOG_WARN("[Storage] Ouverture refusée de {} : {} est un lien symbolique", path.filename().string(),
                     companion.filename().string());
            return DbError{DbError::Kind::Io, 0,
                           "refused to open " + path.filename().string() + ": " + companion.filename().string() +
                               " is a symbolic link"};
        }
    }
    // SQLITE_OPEN_NOFOLLOW refuses a link anywhere in the name, but the data
    // folder may itself sit behind one (a home folder moved to another disk):
    // the folder is resolved first, so that only the file's own name is judged.
    std::filesystem::path open_path = path;
    ec.clear();
    if (auto folder = std::filesystem::canonical(path.parent_path(), ec); !ec) open_path = folder / path.filename();
    DbConnection conn;
    conn.lease_ = HeldFileLease(path);  // held before the file is opened
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW;
    if (options.read_only) flags |= SQLITE_OPEN_READONLY;
    else flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(open_path.c_str(), &conn.db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = sqlite_error(conn.db_, rc);
        return e;  // conn's destructor closes the half-open handle
    }
    harden(conn.db_);
    sqlite3_busy_timeout(conn.db_, options.busy_timeout_ms);
    if (options.foreign_keys) {
        auto r = conn.exec("PRAGMA foreign_keys = ON");
        if (!r) return r.error();
    }
    if (created && options.wal_on_create) {
        auto r = conn.exec("PRAGMA journal_mode = WAL");
        if (!r) return r.error();
    }
    return conn;
}

Result<DbConnection> open_db_connection(const std::filesystem::path& path, const DbOpenOptions& options) {
    auto r = DbConnection::open(path, options);
    if (!r) return fail(r.error().text());
    return std::move(r).value();
}

// ---- pooled connection ----

class PooledConnectionData {
public:
    PooledConnectionData(DbConnection conn, std::size_t cache_capacity)
        : conn_(std::move(conn)), cache_capacity_(cache_capacity), created_(Clock::now()),
          idle_since_(created_) {}

    sqlite3* handle() const { return conn_.handle(); }

    Result<PooledStatement, DbError> prepare(std::string_view sql, std::string_view* tail) {
        auto it = by_text_.find(sql);
        if (it != by_text_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second);
            if (tail) *tail = {};
            return PooledStatement(&it->second->second);
        }
        std::string_view remaining;
        auto prepared = Statement::prepare_persistent(handle(), sql, &remaining);
        if (!prepared) return prepared.error();
        if (tail) *tail = remaining;
        // Only a text that is one whole statement is kept: the statements of a
        // longer text may depend on the ones before them having run.
        if (!*prepared || cache_capacity_ == 0 || !only_blank(remaining))
            return PooledStatement(std::move(prepared).value());
        lru_.emplace_front(std::string(sql), std::move(prepared).value());
        by_text_[lru_.front().first] = lru_.begin();
        Statement* kept = &lru_.front().second;
        if (lru_.size() > cache_capacity_) {
            by_text_.erase(lru_.back().first);
            lru_.pop_back();
        }
        return PooledStatement(kept);
    }

    // A connection given back inside a transaction (a text that began one and
    // failed or never ended it) would keep the file's write lock and carry the
    // transaction into an unrelated later call: roll it back.
    void end_open_transaction() {
        if (handle() && !sqlite3_get_autocommit(handle())) {
            LOG_WARN("[Storage] Transaction laissée ouverte annulée au retour de la connexion");
            (void)exec(handle(), "ROLLBACK");
        }
    }

    Clock::time_point created() const { return created_; }
    Clock::time_point idle_since() const { return idle_since_; }
    void touch() { idle_since_ = Clock::now(); }

private:
    // The statements end before the connection (members end in reverse order).
    DbConnection conn_;
    std::size_t cache_capacity_;
    std::list<std::pair<std::string, Statement>> lru_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, Statement>>::iterator> by_text_;
    Clock::time_point created_;
    Clock::time_point idle_since_;
};

PooledConnection::PooledConnection(std::shared_ptr<SqlitePool> pool, std::unique_ptr<PooledConnectionData> data)
    : pool_(std::move(pool)), data_(std::move(data)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), data_(std::move(other.data_)) {}

PooledConnection::~PooledConnection() {
    if (pool_ && data_) pool_->give_back(std::move(data_));
}

sqlite3* PooledConnection::handle() const { return data_->handle(); }

Result<PooledStatement, DbError> PooledConnection::prepare_cached(std::string_view sql, std::string_view* tail) {
    return data_->prepare(sql, tail);
}

// ---- pool ----

struct SqlitePool::Waiter {};

namespace {

// Closes idle connections past their idle time or lifetime for every live
// pool, every few seconds. Holds only weak references. Owns its thread and
// stops it when destroyed with the program's statics.
class PoolReaper {
public:
    static PoolReaper& instance() {
        static PoolReaper reaper;
        return reaper;
    }
    ~PoolReaper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void add(const std::shared_ptr<SqlitePool>& pool) {
        std::lock_guard<std::mutex> lock(mutex_);
        pools_.push_back(pool);
        if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }

private:
    PoolReaper() = default;
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; })) {
            std::vector<std::shared_ptr<SqlitePool>> live;
            for (auto it = pools_.begin(); it != pools_.end();) {
                if (auto p = it->lock()) {
                    live.push_back(std::move(p));
                    ++it;
                } else {
                    it = pools_.erase(it);
                }
            }
            lock.unlock();
            for (auto& p : live) p->reap();
            live.clear();  // a last reference closes its pool outside the lock
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::weak_ptr<SqlitePool>> pools_;
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace

SqlitePool::SqlitePool(std::filesystem::path path, PoolOptions options, AfterConnect after_connect)
    : path_(std::move(path)), options_(options), after_connect_(std::move(after_connect)) {}

std::shared_ptr<SqlitePool> SqlitePool::create(std::filesystem::path path, PoolOptions options,
                                               AfterConnect after_connect) {
    std::shared_ptr<SqlitePool> pool(new SqlitePool(std::move(path), options, std::move(after_connect)));
    PoolReaper::instance().add(pool);
    return pool;
}

SqlitePool::~SqlitePool() {
    // No connection is in use (each holds the pool); the idle ones close here.
    idle_.clear();
}

bool SqlitePool::is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

std::size_t SqlitePool::open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

Result<std::unique_ptr<PooledConnectionData>, DbError> SqlitePool::connect() {
    DbOpenOptions open_options;
    open_options.busy_timeout_ms = options_.busy_timeout_ms;
    open_options.foreign_keys = options_.foreign_keys;
    auto conn = DbConnection::open(path_, open_options);
    if (!conn) return conn.error();
    if (after_connect_) {
        auto hooked = after_connect_(conn.value().handle());
        if (!hooked) {
            DbError e = hooked.error();
            e.kind = DbError::Kind::Configuration;
            return e;
        }
    }
    return std::make_unique<PooledConnectionData>(std::move(conn).value(), options_.statement_cache);
}

Result<PooledConnection, DbError> SqlitePool::acquire() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_ptr<PooledConnectionData> data;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto me = std::make_shared<Waiter>();
        waiters_.push_back(me);
        auto leave = [&] {
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
                if (*it == me) {
                    waiters_.erase(it);
                    break;
                }
            cv_.notify_all();
        };
        for (;;) {
            if (closed_) {
                leave();
                return DbError{DbError::Kind::PoolClosed, 0, std::string(kPoolClosed)};
            }
            if (waiters_.front() == me && (!idle_.empty() || size_ < options_.max_connections)) break;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !closed_ &&
                !(waiters_.front() == me && (!idle_.empty() || size_ < options_.max_connections))) {
                leave();
                return DbError{DbError::Kind::PoolTimedOut, 0, std::string(kPoolTimedOut)};
            }
        }
        waiters_.pop_front();
        if (!idle_.empty()) {
            data = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++size_;  // a slot for the connection opened below
        }
        cv_.notify_all();
    }

    // A connection past its idle time or lifetime is replaced in the same slot.
    if (data && options_.test_before_acquire) {
        auto now = Clock::now();
        if (now - data->idle_since() >= options_.idle_timeout || now - data->created() >= options_.max_lifetime)
            data.reset();
    }

    auto backoff = std::chrono::milliseconds(10);
    while (!data) {
        auto connected = connect();
        if (connected) {
            data = std::move(connected).value();
            break;
        }
        bool retry = connected.error().kind == DbError::Kind::Configuration;
        if (retry) LOG_WARN("[Storage] Connexion refusée par son initialisation : {}", connected.error().text());
        bool closed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed = closed_;
        }
        if (!retry || closed || Clock::now() + backoff >= deadline) {
            std::lock_guard<std::mutex> lock(mutex_);
            --size_;
            cv_.notify_all();
            if (closed_) return DbError{DbError::Kind::PoolClosed, 0, std::string(kPoolClosed)};
            if (retry) return DbError{DbError::Kind::PoolTimedOut, 0, std::string(kPoolTimedOut)};
            return connected.error();
        }
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
    {
        // Closed while this connection was being opened: it never goes out.
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            lock.unlock();
            data.reset();
            lock.lock();
            --size_;
            cv_.notify_all();
            return DbError{DbError::Kind::PoolClosed, 0, std::string(kPoolClosed)};
        }
    }
    return PooledConnection(shared_from_this(), std::move(data));
}

void SqlitePool::give_back(std::unique_ptr<PooledConnectionData> data) {
    data->end_open_transaction();
    bool keep;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keep = !closed_ && Clock::now() - data->created() < options_.max_lifetime;
        if (keep) {
            data->touch();
            idle_.push_back(std::move(data));
            cv_.notify_all();
            return;
        }
    }
    data.reset();  // closes the connection outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    --size_;
    cv_.notify_all();
}

void SqlitePool::close() {
    std::deque<std::unique_ptr<PooledConnectionData>> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        idle.swap(idle_);
        cv_.notify_all();
    }
    std::size_t closed_count = idle.size();
    idle.clear();  // errors while closing are ignored
    std::unique_lock<std::mutex> lock(mutex_);
    size_ -= closed_count;
    cv_.notify_all();
    cv_.wait(lock, [&] { return size_ == 0; });
}

void SqlitePool::reap() {
    std::deque<std::unique_ptr<PooledConnectionData>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - (*it)->idle_since() >= options_.idle_timeout ||
                now - (*it)->created() >= options_.max_lifetime) {
                expired.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (expired.empty()) return;
    std::size_t n = expired.size();
    expired.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    size_ -= n;
    cv_.notify_all();
}

}  // namespace zoq::storage
