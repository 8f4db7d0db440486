// The registry of open pools and the page's generic database commands:
// zoq_db_load (connect_database), zoq_db_select, zoq_db_execute, zoq_db_close,
// and evict_database / close_all_databases for other modules and the exit
// hook. Calls the pool, the authorizer and conversions, the schema upgrade,
// the file checks of storage and the sanitiser.
#include "storage/db_registry.hpp"
#include "storage/search_fold.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "storage/schema_upgrade.hpp"
#include "storage/db_files.hpp"
#include "storage/file_ops.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace zoq::storage {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::secure_db";
constexpr std::string_view kKeyPrefix = "sqlite:";

std::string not_loaded_text(const std::string& db) { return "database " + db + " not loaded"; }

// The fixed configuration of the page's pools.
PoolOptions page_pool_options() {
    PoolOptions o;
    o.busy_timeout_ms = 5000;
    o.foreign_keys = true;
    o.statement_cache = 100;
    o.max_connections = 10;
    o.acquire_timeout = std::chrono::seconds(30);
    o.idle_timeout = std::chrono::seconds(600);
    o.max_lifetime = std::chrono::seconds(1800);
    o.test_before_acquire = true;
    return o;
}

// What a text of statements did.
struct RunOutcome {
    std::uint64_t changes = 0;
    std::int64_t last_insert_rowid = 0;
};

// Called for every result row, with whether it is the first row of its
// statement; an error text ends the run.
using RowSink = std::function<Status(sqlite3_stmt*, bool first_of_statement)>;

// Prepares and runs the statements of `sql` one after the other on one
// connection, spreading `values` over their parameters in order. The first
// failing statement ends the run; the ones before it keep their effect.
Result<RunOutcome> run_statements(PooledConnection& conn, std::string_view sql, const Json& values,
                                  const RowSink& on_row) {
    sqlite3* db = conn.handle();
    RunOutcome outcome;
    std::size_t offset = 0;
    while (!sql.empty()) {
        std::string_view tail;
        auto prepared = conn.prepare_cached(sql, &tail);
        if (!prepared) return fail(prepared.error().text());
        if (!*prepared) break;  // only blanks or comments were left
        Statement& stmt = prepared->get();
        offset += static_cast<std::size_t>(bind_json_values(stmt.handle(), values, offset));
        // Rows changed by this statement alone (a statement that is not an
        // INSERT, UPDATE or DELETE leaves the total as it is).
        auto before = sqlite3_total_changes64(db);
        bool first = true;
        for (;;) {
            const Step step = stmt.step();
            if (step == Step::Row) {
                if (on_row) {
                    Status st = on_row(stmt.handle(), first);
                    first = false;
                    if (!st) return st.err();
                }
                continue;
            }
            if (step == Step::Done) break;
            return fail(stmt.error().text());
        }
        outcome.changes += static_cast<std::uint64_t>(sqlite3_total_changes64(db) - before);
        sql = tail;
    }
    outcome.last_insert_rowid = sqlite3_last_insert_rowid(db);
    return outcome;
}

// Runs `work` with a connection of the pool registered under `db`, under the
// registry's read lock.
template <class Work>
Reply with_connection(ZoqDatabases& databases, const std::string& db, Work&& work) {
    return databases.with_read([&](ZoqDatabases::Map& map) -> Reply {
        auto it = map.find(db);
        if (it == map.end()) return fail(not_loaded_text(db));
        auto conn = it->second->acquire();
        if (!conn) return fail(conn.error().text());
        return work(conn.value());
    });
}

}  // namespace

// ---- the fair read/write lock ----

bool FairRwLock::grantable(const Waiter& w) const { return w.writer ? !writer_ && readers_ == 0 : !writer_; }

void FairRwLock::grant_front() {
    while (!queue_.empty() && grantable(*queue_.front())) {
        Waiter* w = queue_.front();
        queue_.pop_front();
        w->granted = true;
        if (w->writer) {
            writer_ = true;
            break;
        }
        ++readers_;
    }
    cv_.notify_all();
}

void FairRwLock::lock_shared() {
    std::unique_lock<std::mutex> lock(mutex_);
    Waiter me{false};
    if (queue_.empty() && grantable(me)) {
        ++readers_;
        return;
    }
    queue_.push_back(&me);
    cv_.wait(lock, [&] { return me.granted; });
}

void FairRwLock::unlock_shared() {
    std::lock_guard<std::mutex> lock(mutex_);
    --readers_;
    grant_front();
}

void FairRwLock::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    Waiter me{true};
    if (queue_.empty() && grantable(me)) {
        writer_ = true;
        return;
    }
    queue_.push_back(&me);
    cv_.wait(lock, [&] { return me.granted; });
}

void FairRwLock::unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = false;
    grant_front();
}

std::size_t FairRwLock::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// ---- registry ----

ZoqDatabases::ZoqDatabases() : lock_(std::make_unique<FairRwLock>()) {}
ZoqDatabases::~ZoqDatabases() = default;

std::shared_ptr<SqlitePool> ZoqDatabases::insert(const std::string& key, std::shared_ptr<SqlitePool> pool) {
    std::lock_guard<FairRwLock> guard(*lock_);
    auto& slot = map_[key];
    std::swap(slot, pool);
    return pool;
}

std::shared_ptr<SqlitePool> ZoqDatabases::remove(const std::string& key) {
    std::lock_guard<FairRwLock> guard(*lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    auto pool = std::move(it->second);
    map_.erase(it);
    return pool;
}

void evict_database(ZoqDatabases& databases, std::string_view name) {
    auto pool = databases.remove(std::string(kKeyPrefix) + std::string(name));
    // The write lock is released before the close, so a slow close never
    // stalls the registry.
    if (pool) pool->close();
}

void close_all_databases(ZoqDatabases& databases) {
    databases.with_read([](ZoqDatabases::Map& map) {
        for (auto& [key, pool] : map) pool->close();
        return 0;
    });
}

// ---- commands ----

namespace {

// Capacity of a select reply: a small first buffer, then, once a reply shows
// itself large, one reservation of address space that most row sets never
// outgrow. Reserved pages cost no memory until they are written, so the text
// is neither copied while it grows nor held twice. The large buffer asks for
// huge pages: a first touch of 2 MiB costs about what one of 4 KiB does, and
// fresh pages are most of the cost of a large reply.
constexpr std::size_t kSmallReply = 64 * 1024;
constexpr std::size_t kLargeReply = 64u << 20;
// Room kept free before each row, so that a row rarely grows the buffer itself.
constexpr std::size_t kRowRoom = 16 * 1024;

void make_room(JsonBytes& out) {
    if (out.capacity() - out.size() >= kRowRoom) return;
    JsonBytes larger;
    core::reserve_reply_bytes(larger, out.capacity() < kLargeReply ? kLargeReply : out.capacity() * 2);
    larger.insert(larger.end(), out.begin(), out.end());
    out.swap(larger);
}

}  // namespace

Reply db_select(ZoqDatabases& databases, const std::string& db, const std::string& query, const Json& values) {
    return with_connection(databases, db, [&](PooledConnection& conn) -> Reply {
        // Rows are written straight into the reply's JSON text: a tree of
        // 100,000 row objects costs several times the query itself.
        JsonBytes out;
        out.reserve(kSmallReply);
        out.push_back('[');
        bool first_row = true;
        // Per statement: the columns that make the row object, in order of
        // first appearance, each with the index whose value it carries (a
        // repeated column name keeps its first place and the later value).
        // The key texts carry their quotes and colon, and a comma before all
        // but the first.
        std::vector<std::pair<std::string, int>> keys;
        auto on_row = [&](sqlite3_stmt* stmt, bool first_of_statement) -> Status {
            if (first_of_statement) {
                keys.clear();
                int columns = sqlite3_column_count(stmt);
                for (int c = 0; c < columns; ++c) {
                    const char* n = sqlite3_column_name(stmt, c);
                    std::string name = n ? n : "";
                    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == name; });
                    if (it != keys.end()) it->second = c;
                    else keys.emplace_back(std::move(name), c);
                }
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    std::string encoded = i ? "," : "";
                    core::append_json_string(encoded,
                                             core::is_valid_utf8(keys[i].first) ? keys[i].first : std::string());
                    encoded.push_back(':');
                    keys[i].first = std::move(encoded);
                }
            }
            if (out.size() >= kSmallReply / 2) make_room(out);
            if (!first_row) out.push_back(',');
            first_row = false;
            out.push_back('{');
            for (const auto& [key, column] : keys) {
                append_bytes(out, key);
                ZOQ_TRY(append_column_json(out, stmt, column));
            }
            out.push_back('}');
            return {};
        };
        auto run = run_statements(conn, query, values, on_row);
        if (!run) return run.err();
        out.push_back(']');
        return core::encoded_reply(std::move(out));
    });
}

Reply db_execute(ZoqDatabases& databases, const std::string& db, const std::string& query, const Json& values) {
    return with_connection(databases, db, [&](PooledConnection& conn) -> Reply {
        auto run = run_statements(conn, query, values, nullptr);
        if (!run) return run.err();
        return Json::array({run->changes, run->last_insert_rowid});
    });
}

Reply db_close(ZoqDatabases& databases, const std::optional<std::string>& db) {
    return databases.with_read([&](ZoqDatabases::Map& map) -> Reply {
        if (!db) {
            for (auto& [key, pool] : map) pool->close();
            return Json(true);
        }
        auto it = map.find(*db);
        if (it == map.end()) return fail(not_loaded_text(*db));
        it->second->close();
        return Json(true);
    });
}

Reply connect_database(core::App& app, ZoqDatabases& databases, const std::string& db) {
    if (db.size() < kKeyPrefix.size() || db.compare(0, kKeyPrefix.size(), kKeyPrefix) != 0)
        return fail("invalid connection url: " + db);
    const std::string name = db.substr(kKeyPrefix.size());
    ZOQ_TRY(validate_db_name(name));

    auto config_dir = core::app_config_dir();
    if (!config_dir) return fail(core::sanitize_error_message("No App config path was found: " + config_dir.error()));
    std::error_code ec;
    fs::create_directories(*config_dir, ec);
    if (ec) return fail(core::sanitize_error_message("Couldn't create app config dir: " + os_error_text(ec)));

    // On this platform the data folder is the configuration folder.
    if (auto data_dir = core::app_config_dir()) {
        finish_pending_account_reset(*data_dir, name);
        ZOQ_TRY(resolve_db_path(*data_dir, name));
    }
    const fs::path path = *config_dir / name;

    if (entry_exists(path)) {
        std::string line;
        try {
            auto upgraded = core::rt::run_blocking([path] { return upgrade_categories_blocking(path); });
            if (!upgraded)
                line = "[secure_db] categories: mise à niveau remise à plus tard (" +
                       core::sanitize_error_message(upgraded.error()) + ")";
            else if (*upgraded)
                line = "[secure_db] categories: clé (type, numéro) installée";
        } catch (const std::exception& e) {
            line = std::string("[secure_db] categories: mise à niveau interrompue (") + e.what() + ")";
        }
        if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
        if (const auto& step = databases.open_step()) {
            // Waits for the step: the page's first reads then find the file
            // as its owner left it (a missing index makes them slow, not wrong,
            // but slow for as long as they run).
            std::string said;
            try {
                said = core::rt::run_blocking([&step, path] { return step(path); });
            } catch (const std::exception& e) {
                said = std::string("[secure_db] open step interrupted (") + e.what() + ")";
            }
            if (!said.empty()) std::fprintf(stderr, "%s\n", said.c_str());
        }
    } else {
        DbOpenOptions create;
        create.create = true;
        create.wal_on_create = true;
        auto created = DbConnection::open(path, create);
        if (!created) return fail(core::sanitize_error_message(created.error().text()));
        if (auto closed = created.value().close(); !closed) return fail(core::sanitize_error_message(closed.error()));
    }

    // Each page connection gets the authorizer and the search index's fold function.
    auto pool = SqlitePool::create(path, page_pool_options(), [](sqlite3* handle) -> Result<void, DbError> {
        if (auto installed = install_authorizer(handle); !installed) return installed;
        return install_search_functions(handle);
    });
    {
        // One connection at once, through the hook, proves the file usable.
        auto probe = pool->acquire();
        if (!probe) {
            std::string text = core::sanitize_error_message(probe.error().text());
            pool->close();
            return fail(text);
        }
    }
    auto replaced = databases.insert(db, pool);
    // The replaced pool is released without waiting: its running operations
    // finish on it and its connections close when the last one comes back.
    replaced.reset();
    LOG_DEBUG("[Storage] Base ouverte : {}", name);
    return Json(db);
}

}  // namespace zoq::storage
