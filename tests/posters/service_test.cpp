// Queue rules of the poster service on a service of the test's own (no
// workers), the start-up sweep, and whole jobs against fixture servers on
// loopback, with the public-address guard's test seam letting 127.0.0.1
// through where a test says so.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "net/public_address.hpp"
#include "poster_support.hpp"
#include "posters/cache.hpp"
#include "posters/service.hpp"

namespace zoq::posters {
namespace {

using test::FixtureHttpServer;
using test::Reply;
using test::Routes;
using test::TempDir;

// The poster client is built once per process: trust the fixture CA first.
class PosterEnvironment : public ::testing::Environment {
public:
    // GoogleTest runs this before the first test, so no test can build the client ahead of the
    // override. The returned client is dropped because only its creation matters here.
    void SetUp() override {
        net::testing::set_ca_file_override(test::TestCa::shared().ca_file().string());
        (void)poster_http_client();
    }
};
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new PosterEnvironment);

struct LoopbackAllowed {
    explicit LoopbackAllowed(bool at_connect = true) {
        net::testing::set_guard_extra_public({*net::IpAddr::parse("127.0.0.1")}, at_connect);
    }
    ~LoopbackAllowed() { net::testing::set_guard_extra_public({}); }
};

// Outcomes in the order they were announced: the address, and true for success. The mutex covers
// appends from whichever thread runs the emitter.
struct ServiceEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> seen;
};

// Starts no workers, so queued jobs stay where they are until a test takes them. The emitter keeps
// the bare pointer, so `events` must outlive the service; with null, outcomes are discarded.
std::unique_ptr<PosterService> make_service(const std::filesystem::path& folder, ServiceEvents* events = nullptr) {
    auto s = std::make_unique<PosterService>();
    s->folder = folder;
    s->emitter = std::make_shared<const PosterEmitter>([events](const std::string& url, bool ok) {
        if (!events) return;
        std::lock_guard lock(events->mutex);
        events->seen.emplace_back(url, ok);
    });
    return s;
}

// Addresses from front to back, the order in which the queue is compared.
std::vector<std::string> urls_of(const std::deque<PosterJob>& q) {
    std::vector<std::string> out;
    for (const auto& j : q) out.push_back(j.url);
    return out;
}

using V = std::vector<std::string>;

// The reply's keys in their order, each with its own list.
TEST(PosterPrepareJson, KeysInOrderWithTheirFields) {
    const PosterPrepareReply filled{{"https://a/1"}, {"ftp://a/2", "https://a/\"3\""}, {"https://a/4"}};
    EXPECT_EQ(filled.to_json().dump(),
              R"({"ready":["https://a/1"],"failed":["ftp://a/2","https://a/\"3\""],"dropped":["https://a/4"]})");
}

// Five addresses make two jobs: ftp is refused, one thumbnail exists already, and the repeated
// address is queued once. Both http and https are accepted, and the order of the request is kept.
TEST(PosterQueue, ReadyFailedAndQueuedAreSortedOutAndDuplicatesMakeOneJob) {
    TempDir dir;
    auto s = make_service(dir.path());
    std::ofstream(dir.path() / poster_file_name(185, "https://a/ready")) << "corrupt";  // existence only
    auto r = enqueue_posters(*s, {"ftp://a/x", "https://a/ready", "https://a/1", "https://a/1", "http://a/2"}, 185,
                             false);
    EXPECT_EQ(r.failed, V{"ftp://a/x"});
    EXPECT_EQ(r.ready, V{"https://a/ready"});
    EXPECT_TRUE(r.dropped.empty());
    EXPECT_EQ(urls_of(s->queue.normal), (V{"https://a/1", "http://a/2"}));
    EXPECT_EQ(r.to_json().dump(), R"({"ready":["https://a/ready"],"failed":["ftp://a/x"],"dropped":[]})");

    // A new ordinary request replaces the ordinary queue, even an empty one.
    auto empty = enqueue_posters(*s, {}, 185, false);
    // The two jobs pushed out by the replacement are not reported as dropped, unlike those cut
    // from the urgent queue in the next test.
    EXPECT_EQ(empty.to_json().dump(), R"({"ready":[],"failed":[],"dropped":[]})");
    EXPECT_TRUE(s->queue.normal.empty());
    // States must go together with the jobs: one left behind would mark an address as queued with
    // no job to finish it.
    EXPECT_TRUE(s->queue.states.empty());
}

TEST(PosterQueue, UrgentRequestsPromoteToTheFrontAndAreCappedAt200) {
    TempDir dir;
    auto s = make_service(dir.path());
    enqueue_posters(*s, {"http://a/n1", "http://a/n2"}, 185, false);
    enqueue_posters(*s, {"http://a/u1", "http://a/u2"}, 185, true);
    // n2 moves over from the ordinary queue and u2 moves up within the urgent one, both ahead of
    // u1 in the order asked. The second n2 changes nothing, and n1 stays alone in the ordinary
    // queue.
    enqueue_posters(*s, {"http://a/n2", "http://a/u2", "http://a/n2"}, 185, true);
    EXPECT_EQ(urls_of(s->queue.urgent), (V{"http://a/n2", "http://a/u2", "http://a/u1"}));
    EXPECT_EQ(urls_of(s->queue.normal), V{"http://a/n1"});

    V many;
    for (int i = 0; i < 250; ++i) many.push_back("http://b/" + std::to_string(i));
    // 250 new jobs and 3 older ones make 253, so 53 are dropped to get down to 200. They are
    // listed in the order they leave the back, which is why the loop below counts down from 249 to
    // 200.
    auto r = enqueue_posters(*s, many, 185, true);
    // The 250 new ones go first; the queue is cut from its back: the three
    // older jobs, then the last 50 new ones.
    V expect_dropped{"http://a/u1", "http://a/u2", "http://a/n2"};
    for (int i = 249; i >= 200; --i) expect_dropped.push_back("http://b/" + std::to_string(i));
    EXPECT_EQ(r.dropped, expect_dropped);
    EXPECT_EQ(s->queue.urgent.size(), 200u);
    EXPECT_EQ(s->queue.urgent.front().url, "http://b/0");
    EXPECT_EQ(s->queue.states.count(poster_file_name(185, "http://b/249")), 0u);
    // Dropped jobs are forgotten, so asking again queues them again.
    enqueue_posters(*s, {"http://b/249"}, 185, false);
    EXPECT_EQ(urls_of(s->queue.normal).back(), "http://b/249");
}

TEST(PosterQueue, RunningJobsAreLeftAloneAndFailuresAreRememberedUntilForgotten) {
    TempDir dir;
    auto s = make_service(dir.path());
    enqueue_posters(*s, {"http://a/1", "http://a/2"}, 185, false);
    // The urgent queue is empty, so the first ordinary job is taken. It leaves the queue but is
    // still known by its state.
    PosterJob running = next_poster_job(*s);
    EXPECT_EQ(running.url, "http://a/1");
    auto r = enqueue_posters(*s, {"http://a/1"}, 185, true);
    EXPECT_TRUE(r.failed.empty());
    // Even an urgent request must not queue a running job again, or the same thumbnail would be
    // made twice.
    EXPECT_TRUE(s->queue.urgent.empty());

    // Set by hand, as no worker runs here to fail the job.
    s->queue.states[running.name] = PosterJobState::Failed;
    // The ordinary round replaces the ordinary queue, yet the urgent round after it still reports
    // the failure: remembered failures outlive a replaced queue.
    for (bool urgent : {false, true}) EXPECT_EQ(enqueue_posters(*s, {"http://a/1"}, 185, urgent).failed, V{"http://a/1"});
    forget_poster_states(*s);
    EXPECT_TRUE(enqueue_posters(*s, {"http://a/1"}, 185, false).failed.empty());
}

// The part files do not count towards the limit: 8000 thumbnails and 5 part files are 8005
// entries, and the folder is kept. One thumbnail more and the whole folder goes.
TEST(PosterSweep, PartFilesGoAndAFolderOver8000EntriesIsEmptied) {
    for (int others : {8000, 8001}) {
        TempDir dir;
        auto folder = dir.path() / "posters";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < 5; ++i) std::ofstream(folder / ("x." + std::to_string(i) + ".part")) << "p";
        // Opening the stream is enough to create an empty file; the sweep is tested on names and
        // numbers, not on contents.
        for (int i = 0; i < others; ++i) std::ofstream(folder / (std::to_string(i) + "-185.jpg"));
        // The workers live on after the test: their service must too.
        auto* s = make_service(folder).release();
        // The folder is inspected right after this call without any wait, so the sweep has to be
        // finished when it returns. Nothing is queued, so the workers have no job that would write
        // into the folder later.
        start_poster_workers(*s, poster_http_client());
        std::size_t left = 0, parts = 0;
        std::error_code ec;
        // With 8001 entries the folder no longer exists. The error_code form then yields an empty
        // range where the other would throw, and `left` stays 0.
        for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
            ++left;
            if (e.path().extension() == ".part") ++parts;
        }
        EXPECT_EQ(parts, 0u);
        EXPECT_EQ(left, others == 8000 ? 8000u : 0u);
        EXPECT_EQ(std::filesystem::exists(folder), others == 8000);
    }
}

// Runs one job for `url` on a service of its own and reports the outcome.
struct JobRun {
    // Also false when no event came at all, a case run_one reports as a failure of its own.
    bool ok = false;
    std::string file;  // the thumbnail written, if any
};
// Runs the job on the calling thread, without queue or workers. `events` is declared before the
// service and so destroyed after it, which keeps the emitter's pointer valid.
JobRun run_one(const std::filesystem::path& folder, const std::string& url, std::uint32_t width = 185) {
    ServiceEvents events;
    auto s = make_service(folder, &events);
    PosterJob job{url, poster_file_name(width, url), width};
    // The job did not come from next_poster_job, so its state is entered here as for a job under
    // way.
    s->queue.states[job.name] = PosterJobState::Running;
    process_poster_job(*s, job, poster_http_client());
    JobRun out;
    // A job announces its outcome exactly once, whether it succeeds or fails.
    EXPECT_EQ(events.seen.size(), 1u);
    if (!events.seen.empty()) out.ok = events.seen[0].second;
    // Success removes the state, since from then on the file on disk answers for the address.
    // Failure leaves an entry, which is how later requests learn of it.
    EXPECT_EQ(s->queue.states.count(job.name), out.ok ? 0u : 1u);
    auto p = folder / job.name;
    if (std::filesystem::exists(p)) out.file = test::read_file(p);
    return out;
}

TEST(PosterJob, DownloadsReduceAndStoreValidThumbnails) {
    TempDir dir;
    std::string jpeg = test::magick("-size 600x900 gradient:red-blue", dir.path(), "a.jpg");
    std::string png = test::png_rgba(2, 1, {255, 255, 255, 0, 200, 100, 50, 128});
    std::string webp = test::webp_rgb(400, 600);
    FixtureHttpServer srv(Routes{}
                              .add("/a.jpg", {Reply::text(200, jpeg, "image/png")})  // type header not consulted
                              .add("/p.png", {Reply::text(200, png)})
                              .add("/w", {Reply::text(200, webp)})
                              .add("/r1", {Reply::redirect(302, "/r2")})
                              .add("/r2", {Reply::redirect(302, "/r3")})
                              .add("/r3", {Reply::redirect(302, "/a.jpg")}));
    LoopbackAllowed allow;
    auto folder = dir.path() / "cache" / "posters";  // created by the first write
    // The 2 x 1 PNG is narrower than 185 and keeps its size. The WebP gives 600 * 185 / 400 =
    // 277.5, so 278. /r1 reaches the JPEG after three redirects, and its file is named after /r1,
    // not after the final address.
    for (auto [path, w, h] : {std::tuple{"/a.jpg", 185, 278}, {"/p.png", 2, 1}, {"/w", 185, 278}, {"/r1", 185, 278}}) {
        auto r = run_one(folder, srv.url(path));
        ASSERT_TRUE(r.ok) << path;
        auto frame = test::jpeg_frame(r.file);
        EXPECT_EQ(frame.sof, 0xC0);
        EXPECT_EQ(frame.width, w) << path;
        EXPECT_EQ(frame.height, h) << path;
    }
    // Finished jobs must leave no temporary file beside the thumbnails.
    for (auto& e : std::filesystem::directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".part");

    // A thumbnail already there: success without any request.
    auto before = srv.requests().size();
    // Same folder, address and width give the same file name, so the job finds the thumbnail made
    // in the loop above. It still announces success.
    EXPECT_TRUE(run_one(folder, srv.url("/a.jpg")).ok);
    EXPECT_EQ(srv.requests().size(), before);
}

// Limits are tested on both sides: a body of exactly the cap passes and one byte more fails; three
// redirects pass and a fourth fails. A 304 counts as an error status like the 404.
TEST(PosterJob, DownloadErrorsGiveTheirTexts) {
    TempDir dir;
    std::string body(kPosterDownloadCap, 'x');
    FixtureHttpServer srv(Routes{}
                              .add("/304", {Reply::text(304, "")})
                              .add("/404", {Reply::text(404, "no")})
                              .add("/cap", {Reply::text(200, body)})
                              .add("/over", {Reply::text(200, body + "x")})
                              .add("/r1", {Reply::redirect(302, "/r2")})
                              .add("/r2", {Reply::redirect(302, "/r3")})
                              .add("/r3", {Reply::redirect(302, "/r4")})
                              .add("/r4", {Reply::redirect(302, "/cap")})
                              .add("/hang", {Reply::stall()}));
    // The redirect leads from https to plain http. Its target /cap downloads well when asked
    // directly, so the refusal is due to the change of scheme. The certificate is accepted thanks
    // to the CA set in PosterEnvironment.
    FixtureHttpServer tls(Routes{}.add("/down", {Reply::redirect(302, srv.url("/cap"))}), {.tls = true});
    LoopbackAllowed allow;
    const auto& client = *poster_http_client();
    struct Case {
        std::string url;
        std::string error;  // empty: success
    } cases[] = {
        {srv.url("/304"), "statut 304"},
        {srv.url("/404"), "statut 404"},
        {srv.url("/cap"), ""},
        {srv.url("/over"), "affiche trop lourde"},
        {srv.url("/r2"), ""},                      // three redirects
        {srv.url("/r1"), "redirection refusée"},  // the fourth is refused
        {tls.url("/down"), "redirection refusée"},
        {srv.url("/hang"), "timed out"},
    };
    for (const auto& c : cases) {
        auto r = download_poster(client, c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
            EXPECT_EQ(r->size(), kPosterDownloadCap);
        } else {
            ASSERT_FALSE(r.ok()) << c.url;
            // Looks for a part of the text only, so words around it do not matter.
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

// Each block opens the guard a little further: not at all, then for the lookup only, then fully
// for 127.0.0.1. The scopes matter, because each LoopbackAllowed has to be gone before the next
// block begins.
TEST(PosterJob, TheAddressGuardRefusesLoopbackAtLookupAndOnTheSocket) {
    TempDir dir;
    std::string jpeg = test::magick("-size 300x300 xc:red", dir.path(), "a.jpg");
    FixtureHttpServer srv(Routes{}.add("/a.jpg", {Reply::text(200, jpeg)}));
    FixtureHttpServer allowed(Routes{}.add("/to-loopback", {Reply::redirect(302, "http://127.0.0.2:1/x")}));
    const auto& client = *poster_http_client();
    {
        auto r = download_poster(client, srv.url("/a.jpg"));  // no seam: 127.0.0.1 is not public
        ASSERT_FALSE(r.ok());
        // Not even a connection was opened, so the refusal came before the socket.
        EXPECT_EQ(srv.connections(), 0u);
        EXPECT_FALSE(run_one(dir.path() / "posters", srv.url("/a.jpg")).ok);
        // A host name is judged by what it resolves to: localhost has only loopback addresses, so
        // none is left to connect to.
        auto by_name = download_poster(client, srv.url("/a.jpg", "localhost"));
        ASSERT_FALSE(by_name.ok());
        EXPECT_NE(by_name.error().find("no public address"), std::string::npos) << by_name.error();
    }
    {
        LoopbackAllowed lookup_only(/*at_connect=*/false);  // the socket check still refuses
        auto r = download_poster(client, srv.url("/a.jpg"));
        ASSERT_FALSE(r.ok());
        // The lookup let the address pass this time, so the refusal comes from the check at the
        // socket, before any HTTP request is served.
        EXPECT_EQ(srv.requests().size(), 0u);
    }
    {
        LoopbackAllowed allow;
        // The first hop is allowed and answers, so the guard has to judge the redirect's target
        // separately. The error text checked below tells its refusal apart from a plain failure to
        // connect to port 1.
        auto r = download_poster(client, allowed.url("/to-loopback"));  // 127.0.0.2 stays private
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("redirect to a non-public address"), std::string::npos) << r.error();
    }
}

}  // namespace
}  // namespace zoq::posters
