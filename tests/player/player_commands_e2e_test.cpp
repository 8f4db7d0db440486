// The player commands through zoq-harness, the back end without a window:
// every refusal of the gate answers with its exact text before anything
// starts (no bundle is written), the commands that need a player say it was
// not started, and the stream probe replies the status of loopback servers
// or a redacted "unreachable: " text.
#include <gtest/gtest.h>

#include "fixture_http.hpp"
#include "harness_client.hpp"

namespace {
using nlohmann::json;
using zoq::test::FixtureHttpServer;
using zoq::test::Harness;
using zoq::test::Reply;
using zoq::test::Routes;
using zoq::test::TempDir;
namespace fs = std::filesystem;

std::string error_of(const zoq::test::HarnessReply& r) { return r.ok ? "replied " + r.value.dump() : r.error; }

class PlayerCommands : public ::testing::Test {
protected:
    TempDir dir;
    Harness h{dir.path()};
    json init(json args, json props = json::array(), json timeout = 3000) {
        return {{"args", std::move(args)}, {"observedProperties", std::move(props)}, {"ipcTimeoutMs", std::move(timeout)}};
    }
};

TEST_F(PlayerCommands, RefusalsAnswerWithTheirTextsAndStartNothing) {
    struct Case {
        std::string cmd;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"zoq_mpv_init", init({"--ytdl=yes"}), "mpv option not allowed: --ytdl"},
        {"zoq_mpv_init", init({"--cache=yes", "vo=gpu-next"}), "mpv option not allowed: vo"},
        {"zoq_mpv_init", init({"--force-window=no"}), "mpv option not allowed: --force-window"},
        {"zoq_mpv_init", init({"--network-timeout=1.5"}), "mpv option not allowed: --network-timeout"},
        {"zoq_mpv_init", init({"--demuxer-max-bytes=50mib"}), "mpv option not allowed: --demuxer-max-bytes"},
        {"zoq_mpv_init", init(json::array(), {"time-pos", "a=b"}), "mpv property not allowed: a"},
        // The option is reported before the property.
        {"zoq_mpv_init", init({"--vo=direct3d"}, {"Time-pos"}), "mpv option not allowed: --vo"},
        {"zoq_mpv_init", init(json::array(), json::array(), -1),
         "invalid args `ipcTimeoutMs` for command `zoq_mpv_init`: invalid value: integer `-1`, expected u64"},
        {"zoq_mpv_init", init(json::array(), json::array(), 1.5),
         "invalid args `ipcTimeoutMs` for command `zoq_mpv_init`: invalid type: floating point `1.5`, expected u64"},
        {"zoq_mpv_init", {{"args", json::array()}, {"observedProperties", json::array()}},
         "invalid args `ipcTimeoutMs` for command `zoq_mpv_init`: command zoq_mpv_init missing required key ipcTimeoutMs"},
        {"zoq_mpv_command", {{"name", "quit"}, {"args", json::array()}}, "mpv command not allowed: quit"},
        {"zoq_mpv_command", {{"name", "set_property=x"}, {"args", json::array({"pause", true})}},
         "mpv command not allowed: set_property"},
        {"zoq_mpv_command", {{"name", "loadfile"}, {"args", json::array({"file:///etc/passwd"})}},
         "mpv command not allowed: loadfile"},
        {"zoq_mpv_command", {{"name", "seek"}, {"args", json::array({5, "absolute+"})}}, "mpv command not allowed: seek"},
        {"zoq_mpv_command", {{"name", "cycle"}, {"args", json::array({"fullscreen"})}}, "mpv command not allowed: cycle"},
        {"zoq_mpv_command", {{"name", "get_property"}, {"args", json::array({"Time-pos"})}},
         "mpv command not allowed: get_property"},
        // Well-formed, but no player runs for the window.
        {"zoq_mpv_command", {{"name", "stop"}, {"args", json::array()}}, "mpv process failed: not started"},
        {"zoq_mpv_command", {{"name", "get_property"}, {"args", json::array({"time-pos"})}},
         "mpv process failed: not started"},
        {"zoq_mpv_set_margins", {{"left", 0.1}, {"right", nullptr}}, "mpv process failed: not started"},
        {"zoq_mpv_set_margins", json::object(), "mpv process failed: not started"},
        {"zoq_mpv_set_margins", {{"left", "0.1"}},
         "invalid args `left` for command `zoq_mpv_set_margins`: invalid type: string \"0.1\", expected f64"},
        // A program without a window has no video layer to start a player in.
        {"zoq_mpv_init", init({"--cache=yes"}, {"pause"}), "mpv process failed: no video layer in this program"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(h.call(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump();

    auto alive = h.call("zoq_mpv_alive");
    ASSERT_TRUE(alive.ok) << alive.error;
    EXPECT_EQ(alive.value, false);
    auto ready = h.call("zoq_mpv_tls_ready");
    ASSERT_TRUE(ready.ok) << ready.error;
    EXPECT_EQ(ready.value, true);
    // No start got as far as preparing the bundle.
    EXPECT_FALSE(fs::exists(h.cache_dir() / "mpv-cacerts.pem"));
    EXPECT_TRUE(h.events().empty());
}

TEST(StreamProbe, RepliesTheStatusWhateverItIs) {
    std::string big(4 << 20, 'v');
    FixtureHttpServer srv(Routes{}
                              .add("/ranged.ts", [](const zoq::test::FixtureRequest& req) {
                                  Reply r = Reply::text(206, "v", "video/mp2t");
                                  r.headers.push_back({"Content-Range", "bytes 0-0/1000"});
                                  r.headers.push_back({"X-Range-Seen", req.header("Range").value_or("")});
                                  return r;
                              })
                              .add("/whole.ts", [&](const zoq::test::FixtureRequest&) {
                                  Reply r = Reply::text(200, "", "video/mp2t");
                                  r.filler_bytes = 1ull << 30;  // never read
                                  return r;
                              })
                              .add("/moved", {Reply::redirect(302, "/ranged.ts")})
                              .add("/denied", {Reply::text(403, "no")}));
    TempDir dir;
    Harness h(dir.path());
    struct Case {
        std::string path;
        int status;
    };
    for (const Case& c : {Case{"/ranged.ts", 206}, Case{"/whole.ts", 200}, Case{"/moved", 206}, Case{"/denied", 403},
                          Case{"/missing", 404}}) {
        auto r = h.call("probe_stream_status", {{"url", srv.url(c.path)}});
        ASSERT_TRUE(r.ok) << c.path << ": " << r.error;
        EXPECT_EQ(r.value, c.status) << c.path;
    }
    auto requests = srv.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=0-0");
    EXPECT_EQ(requests[0].header("Referer"), std::nullopt);
    EXPECT_NE(requests[0].header("User-Agent").value_or("").find("Chrome/120.0.0.0"), std::string::npos);
    EXPECT_TRUE(h.wait_stderr("[Playback] Stream probe status: 206")) << h.stderr_text();
}

TEST(StreamProbe, FailuresAreUnreachableWithoutCredentials) {
    FixtureHttpServer srv(Routes{}.add("/stall", {Reply::stall()}).add("/to-file", {Reply::redirect(302, "file:///etc/passwd")}));
    TempDir dir;
    Harness h(dir.path());
    struct Case {
        std::string url;
    };
    const std::vector<std::string> urls = {
        // Nothing listens on port 1: the account's name and password must not show.
        "http://127.0.0.1:1/live/alice_account/s3cretPass/1234.ts",
        "http://bob:hunter2pw@127.0.0.1:1/stream.m3u8",
        "not a url at all",
        "ftp://127.0.0.1/stream.ts",
        srv.url("/to-file"),
        srv.url("/stall"),  // answers nothing: the 10 s total time-out
    };
    for (const std::string& url : urls) {
        auto r = h.call("probe_stream_status", {{"url", url}});
        ASSERT_FALSE(r.ok) << url << " replied " << r.value.dump();
        EXPECT_EQ(r.error.rfind("unreachable: ", 0), 0u) << r.error;
        for (const char* secret : {"alice_account", "s3cretPass", "hunter2pw"})
            EXPECT_EQ(r.error.find(secret), std::string::npos) << r.error;
    }
    EXPECT_TRUE(h.wait_stderr("[Playback] Stream probe failed: "));
    std::string log = h.stderr_text();
    for (const char* secret : {"alice_account", "s3cretPass", "hunter2pw"}) EXPECT_EQ(log.find(secret), std::string::npos);
    // The refused schemes sent nothing; only the redirect and the stall reached the server.
    EXPECT_EQ(srv.requests().size(), 2u);
}

}  // namespace
