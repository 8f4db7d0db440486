// The command table of the playlist import: ingest_m3u and the three upload
// commands, whose file work runs on the blocking pool.
#include <exception>
#include <future>
#include <memory>

#include "core/task_pool.hpp"
#include "m3u/import_run.hpp"
#include "m3u/local_lists.hpp"
#include "storage/db_files.hpp"

namespace zoq::m3u {
namespace {

// Runs the file work on the blocking pool and waits for it; a job that
// faults gives "local list task failed: " and what the fault says.
template <class F>
Reply on_blocking_pool(F work) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    core::rt::spawn_blocking([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (const std::exception& e) {
            promise->set_value(fail(std::string("local list task failed: ") + e.what()));
        } catch (...) {
            promise->set_value(fail(std::string("local list task failed: unknown fault")));
        }
    });
    return future.get();
}

Reply ingest_m3u(Call& call) {
    auto report = run_m3u_ingest(call.app, call.text("url"), call.text("dbName"), call.text("dnsProvider"));
    if (!report) return report.err();
    return report->to_json();
}

Reply m3u_file_write(Call& call) {
    return on_blocking_pool([dir = storage::app_data_dir(call.app), id = call.text("id"), offset = call.u64("offset"),
                             data = call.text("data")]() -> Reply {
        auto size = write_local_list_chunk(dir, id, offset, data);
        if (!size) return size.err();
        return Json(*size);
    });
}

Reply m3u_file_finish(Call& call) {
    return on_blocking_pool([dir = storage::app_data_dir(call.app), id = call.text("id")]() -> Reply {
        if (Status st = finish_local_list(dir, id); !st) return st.err();
        return Json(nullptr);
    });
}

Reply m3u_file_abort(Call& call) {
    return on_blocking_pool([dir = storage::app_data_dir(call.app), id = call.text("id")]() -> Reply {
        if (Status st = abort_local_list(dir, id); !st) return st.err();
        return Json(nullptr);
    });
}

}  // namespace

const CommandTable& m3u_commands() {
    static const CommandTable table = {
        {"ingest_m3u", {{"url", ArgType::Text}, {"dbName", ArgType::Text}, {"dnsProvider", ArgType::Text}},
         Runs::Task, ingest_m3u},
        {"m3u_file_write", {{"id", ArgType::Text}, {"offset", ArgType::U64}, {"data", ArgType::Text}}, Runs::Task,
         m3u_file_write},
        {"m3u_file_finish", {{"id", ArgType::Text}}, Runs::Task, m3u_file_finish},
        {"m3u_file_abort", {{"id", ArgType::Text}}, Runs::Task, m3u_file_abort},
    };
    return table;
}

}  // namespace zoq::m3u
