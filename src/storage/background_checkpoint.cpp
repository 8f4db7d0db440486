// The background checkpoint of a bulk writer; see the header.
#include "storage/background_checkpoint.hpp"

#include <pthread.h>

#include <cstdlib>
#include <string>

namespace zoq::storage {
namespace {

// The first column of a one-row pragma, as text; empty when it fails.
std::string pragma_text(sqlite3* db, const char* sql) {
    auto st = Statement::prepare(db, sql);
    if (!st || !*st || st->step() != Step::Row) return {};
    return st->column_string(0);
}

}  // namespace

std::unique_ptr<BackgroundCheckpoint> BackgroundCheckpoint::start(sqlite3* writer, int cap_frames) {
    if (!writer) return nullptr;
    const char* file = sqlite3_db_filename(writer, "main");
    if (!file || !*file) return nullptr;  // a memory or temporary database
    if (pragma_text(writer, "PRAGMA journal_mode") != "wal") return nullptr;
    const std::string frames = pragma_text(writer, "PRAGMA wal_autocheckpoint");
    if (frames.empty()) return nullptr;

    DbOpenOptions options;
    options.foreign_keys = false;
    auto conn = DbConnection::open(file, options);
    if (!conn) return nullptr;
    // A connection takes up the log on its first read; until then it has no
    // log to checkpoint.
    if (!conn->exec("SELECT count(*) FROM sqlite_master")) return nullptr;
    return std::unique_ptr<BackgroundCheckpoint>(
        new BackgroundCheckpoint(writer, std::move(conn).value(), static_cast<int>(std::strtol(frames.c_str(), nullptr, 10)), cap_frames));
}

BackgroundCheckpoint::BackgroundCheckpoint(sqlite3* writer, DbConnection checkpointer, int restore_frames,
                                           int cap_frames)
    : writer_(writer),
      checkpointer_(std::move(checkpointer)),
      restore_frames_(restore_frames),
      cap_frames_(cap_frames) {
    thread_ = std::thread(&BackgroundCheckpoint::run, this);
    // Replaces the automatic checkpoint, which is itself this hook.
    sqlite3_wal_hook(writer_, &BackgroundCheckpoint::on_commit, this);
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
    sqlite3_wal_autocheckpoint(writer_, restore_frames_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int BackgroundCheckpoint::on_commit(void* self, sqlite3*, const char*, int log_frames) {
    auto* me = static_cast<BackgroundCheckpoint*>(self);
    {
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->log_frames_ = log_frames;
        me->pending_ = true;
    }
    me->wake_.notify_one();
    return SQLITE_OK;
}

void BackgroundCheckpoint::before_transaction() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (log_frames_ <= cap_frames_) return;
    // The next pass to begin covers every commit so far.
    pending_ = true;
    const std::uint64_t covering = passes_begun_ + 1;
    wake_.notify_one();
    done_.wait(lock, [&] { return passes_ended_ >= covering; });
    log_frames_ = 0;
}

void BackgroundCheckpoint::run() {
    pthread_setname_np(pthread_self(), "zoq-checkpoint");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || pending_; });
        if (stop_) return;
        pending_ = false;
        ++passes_begun_;
        lock.unlock();
        int log = 0, copied = 0;
        (void)sqlite3_wal_checkpoint_v2(checkpointer_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        lock.lock();
        ++passes_ended_;
        done_.notify_all();
    }
}

}  // namespace zoq::storage
