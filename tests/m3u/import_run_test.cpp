// The import run in this process, where the process-wide guards can be
// watched: a cancel while the run waits for the activity lock ends it without
// event or log and leaves no writer count or download file; two imports at
// once download under consecutive sequence numbers of one prefix and load
// one after the other.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/job_flags.hpp"
#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "m3u/import_run.hpp"
#include "storage/activity_lock.hpp"

namespace zoq::m3u {
namespace {

using namespace std::chrono_literals;
using test::FixtureHttpServer;
using test::Reply;
using test::Routes;

// The run is given this name as is, so it has to be one that run_m3u_ingest accepts as a database
// name.
constexpr const char* kAccountDb = "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";

// Events arrive on whichever thread runs the import while the test thread reads them, so both
// sides take the mutex. app is declared last and is therefore destroyed first, while the mutex and
// the vector its callback uses still exist.
struct InProcess {
    test::TempDir dir;
    std::mutex mutex;
    std::vector<Json> events;
    core::App app{[this](std::string_view, const Json& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(payload);
    }};
    // The variable belongs to the whole process, so it is set before a test starts its import
    // threads.
    InProcess() { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
    std::filesystem::path data() const { return dir.path() / std::string(core::kAppIdentifier); }
    bool saw(const Json& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(events.begin(), events.end(), payload) != events.end();
    }
    std::vector<std::string> downloads() const {
        std::vector<std::string> out;
        // With the error code, a data folder that does not exist yet gives an empty list instead
        // of an exception.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(data(), ec))
            if (e.path().filename().string().rfind("m3u_download_", 0) == 0) out.push_back(e.path().filename());
        return out;
    }
};

TEST(M3uImportRun, CancelWhileWaitingForTheLock) {
    FixtureHttpServer srv(Routes{}.add("/l", {Reply::text(200, "http://h/a.ts\n")}));
    InProcess p;
    // The count is process-wide, so the test compares against its value at the start.
    const auto writers_before = storage::CATALOG_WRITERS.load();
    // Held to the end of the test: the run can finish its download but cannot begin to load.
    storage::DbActivityGuard held = storage::lock_db_activity();
    std::optional<Result<catalog::IngestReport>> outcome;
    std::thread run([&] { outcome.emplace(run_m3u_ingest(p.app, srv.url("/l"), kAccountDb, "system")); });
    const Json fetched = {{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "done"}};
    // The "done" event marks the point where only the lock is left to wait for. The poll gives up
    // after about 5 s.
    for (int i = 0; i < 1000 && !p.saw(fetched); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(p.saw(fetched));
    EXPECT_EQ(storage::CATALOG_WRITERS.load(), writers_before + 1);
    EXPECT_EQ(p.downloads().size(), 1u);
    core::M3U_CANCEL_GENERATION.fetch_add(1);
    // The lock is still held here, so join() returns only because the waiting run noticed the new
    // generation.
    run.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), "M3U loading cancelled");
    EXPECT_EQ(p.events.back(), fetched);  // no event of its own on this path
    EXPECT_EQ(storage::CATALOG_WRITERS.load(), writers_before);
    EXPECT_TRUE(p.downloads().empty());
}

TEST(M3uImportRun, TwoImportsAtOnce) {
    // 91 bytes in chunks of 8 make 12 chunks, 40 ms apart: close to half a second in which both
    // download files exist together. The blank lines add length and no entry.
    Reply drip = Reply::text(200, "#EXTINF:-1,A\nhttp://h/a.ts\n" + std::string(64, '\n'));
    drip.framing = Reply::Framing::Chunked;
    drip.chunk_size = 8;
    drip.chunk_delay = 40ms;
    FixtureHttpServer srv(Routes{}.add("/l", {drip}));
    InProcess p;
    std::optional<Result<catalog::IngestReport>> first, second;
    std::thread a([&] { first.emplace(run_m3u_ingest(p.app, srv.url("/l"), kAccountDb, "system")); });
    std::thread b([&] { second.emplace(run_m3u_ingest(p.app, srv.url("/l"), kAccountDb, "system")); });
    std::vector<std::string> seen;
    for (int i = 0; i < 400 && seen.size() < 2; ++i) {
        seen = p.downloads();
        std::this_thread::sleep_for(5ms);
    }
    a.join();
    b.join();
    ASSERT_EQ(seen.size(), 2u);
    std::sort(seen.begin(), seen.end());
    const std::string prefix = "m3u_download_" + m3u_download_run_tag() + "_";
    const auto seq = [&](const std::string& name) {
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        return std::stoull(name.substr(prefix.size()));
    };
    // The sort is by text, so 10 comes before 9; taking max minus min still gives 1.
    const auto s0 = seq(seen[0]), s1 = seq(seen[1]);
    EXPECT_EQ(std::max(s0, s1) - std::min(s0, s1), 1u);
    ASSERT_TRUE(first && *first) << first->error();
    ASSERT_TRUE(second && *second) << second->error();
    EXPECT_EQ((*first)->live_count, 1u);
    EXPECT_EQ((*second)->live_count, 1u);
    EXPECT_TRUE(p.downloads().empty());
    EXPECT_EQ(storage::CATALOG_WRITERS.load(), 0u);
}

}  // namespace
}  // namespace zoq::m3u
