// build_fusion_index, abort_fusion_index and the publication of a built index.
// Holds the single-run slot (FUSION_BUILD_RUNNING) for the whole command,
// hands the build to the blocking pool, evicts the index's pool and renames
// the new file over the previous index. Calls fusion/index_build, storage
// (paths, held files, pool eviction) and the task runtime.
#include "fusion/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "fusion/index_build.hpp"
#include "storage/db_files.hpp"
#include "storage/db_registry.hpp"
#include "storage/file_ops.hpp"
#include "fusion/log_target.hpp"

namespace zoq::fusion {
namespace {


std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Flushes a file (or a folder's entries) to the disk.
std::error_code sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

Reply build_fusion_index(Call& call) {
    const std::string index_name = call.text("indexDbName");
    std::vector<core::IndexSource> sources = call.sources("sources");
    // A refused request gets its own error, even while another build runs.
    ZOQ_TRY(check_fusion_sources(index_name, sources));

    bool idle = false;
    if (!core::FUSION_BUILD_RUNNING.compare_exchange_strong(idle, true))
        return fusion_status_json(empty_fusion_status(kStatusBusy));
    core::RunningFlagRelease slot(core::FUSION_BUILD_RUNNING);  // held from the swap to the command's end
    core::FUSION_ABORT_REQUESTED.exchange(false);  // an abort asked before this build is discarded
    if (core::FULL_RESET_IN_PROGRESS.load() != 0) return fusion_status_json(stopped_fusion_status());

    const fs::path folder = storage::app_data_dir(call.app);
    const fs::path tmp = build_tmp_path(folder / index_name);
    std::optional<Result<FusionIndexStatus>> job;
    try {
        job.emplace(core::rt::run_blocking([folder, index_name, sources = std::move(sources)] {
            return build_fusion_index_blocking(folder, index_name, sources);
        }));
    } catch (...) {
        remove_db_and_companions(tmp);
        return fail(std::string(kFusionInterrupted));
    }
    if (!*job) return job->err();
    FusionIndexStatus built = std::move(*job).value();
    if (built.status == kStatusStopped) return fusion_status_json(built);

    if (storage::ZoqDatabases* databases = call.app.databases()) storage::evict_database(*databases, index_name);
    // A stop that came after the job's last poll still wins over publication.
    if (core::FUSION_ABORT_REQUESTED.load() || core::FULL_RESET_IN_PROGRESS.load() != 0) {
        remove_db_and_companions(tmp);
        return fusion_status_json(stopped_fusion_status());
    }
    ZOQ_TRY(publish_fusion_index(folder, index_name));
    LOG_INFO("[FusionIndex] Index construit : {} titres, {} offres, {} chaînes", built.titles, built.offers,
             built.channels);
    return fusion_status_json(built);
}

Reply abort_fusion_index(Call&) {
    core::FUSION_ABORT_REQUESTED.exchange(true);
    return Json(nullptr);
}

}  // namespace

bool fusion_stop_requested() { return core::FUSION_ABORT_REQUESTED.load(); }

Result<FusionIndexStatus> build_fusion_index_blocking(const fs::path& folder, const std::string& index_name,
                                                      const std::vector<core::IndexSource>& sources) {
    return write_fusion_index(folder, index_name, sources, fusion_stop_requested);
}

Status publish_fusion_index(const fs::path& folder, const std::string& index_name) {
    const fs::path index = folder / index_name;
    const fs::path tmp = build_tmp_path(index);

    // Nothing is deleted before the new index is on the disk.
    if (auto ec = sync_path(tmp, 0)) return fail(fusion_error("rename", storage::os_error_text(ec)));

    // A companion of the previous index left beside the new file would be
    // taken for the new file's own (a journal rolled back into it, a WAL
    // replayed over it), so every one must be gone before the rename. A file
    // still open here, or one that cannot be removed, keeps the previous index.
    bool held = storage::is_db_file_held(index);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const fs::path companion = with_suffix(index, suffix);
        if (held) break;
        if (storage::entry_exists(companion)) (void)storage::delete_file(companion);
        held = storage::entry_exists(companion);
    }
    if (held) {
        remove_db_and_companions(tmp);
        return fail(std::string(kFusionPreviousIndexHeld));
    }

    // One step from the previous index to the new one; on failure the
    // temporary file stays (the next build or the start-up sweep removes it).
    if (std::rename(tmp.c_str(), index.c_str()) != 0)
        return fail(fusion_error("rename", storage::os_error_text(last_error())));
    (void)sync_path(folder, O_DIRECTORY);  // makes the rename itself durable

    (void)storage::delete_file(with_suffix(tmp, "-journal"));
    (void)storage::delete_file(storage::deletion_marker_path(folder, index_name));
    return {};
}

const CommandTable& fusion_commands() {
    static const CommandTable table = {
        {"build_fusion_index",
         {{"indexDbName", ArgType::Text}, {"sources", ArgType::SourceArray}},
         Runs::Task,
         build_fusion_index},
        {"abort_fusion_index", {}, Runs::MainThread, abort_fusion_index},
    };
    return table;
}

}  // namespace zoq::fusion
