// The player gate's allow-lists as tables of requests and expected outcomes:
// start options, observed property names, command shapes with their seek
// flags, positions and stream schemes, margins and the IPC time-out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player/allow_lists.hpp"
#include "player/ca_bundle.hpp"

namespace zoq::player {
namespace {

// A desktop browser identification of 111 characters, as the page sends.
constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Calls the player gate's checks directly, with no player running, and compares verdicts and
// refusal texts. Start options, observed property names and commands go through validators that
// accept or refuse. The other functions correct instead: one appends the options the caller may
// not decide, the others pull time-outs and margins into their range. A refusal names the item up
// to its first equals sign, and options and property names are also cut to 40 characters, so an
// option's value is not echoed. ua yields a filler of an exact length for the user-agent limit.
std::string ua(std::size_t bytes) { return std::string(bytes, 'a'); }

TEST(StartOptions, AllowListTable) {
    // In some rows the literal is split after a hexadecimal escape, because a b that followed
    // directly would be read as another hex digit.
    struct Case {
        std::string option;
        bool allowed;
    };
    // Rows sit on both sides of a limit. A network time-out is a whole number from 1 to 120, with
    // a plus sign or leading zeros allowed; 4294967296 is 2 to the 32nd, which would not fit a
    // 32-bit integer, and is refused. A buffer size is 1 to 512 followed by exactly MiB. A user
    // agent of 300 letters passes and one of 301 does not. Control characters are refused: the
    // bytes c2 85 are U+0085, a control character, while c3 a9 is an accented letter and passes.
    const Case cases[] = {
        {"--vo=gpu-next", true},
        {"--vo=gpu-next,gpu", true},
        {"--vo=direct3d", false},
        {"--VO=gpu-next", false},
        {"vo=gpu-next", false},
        {"-", false},
        {"--", false},
        {"--hwdec=auto-safe", true},
        {"--hwdec=no", true},
        {"--hwdec=vaapi", false},
        {"--ytdl=no", true},
        {"--ytdl=yes", false},
        {"--cache=yes", true},
        {"--cache=no", true},
        {"--cache", false},
        {"--keep-open=yes", true},
        {"--keep-open=always", false},
        {"--force-window", true},
        {"--force-window=yes", true},
        {"--force-window=no", false},
        {"--force-window=", false},
        {"--stream-lavf-o=multiple_requests=0", true},
        {"--stream-lavf-o=multiple_requests=1", false},
        {"--network-timeout=1", true},
        {"--network-timeout=120", true},
        {"--network-timeout=+30", true},
        {"--network-timeout=030", true},
        {"--network-timeout=0", false},
        {"--network-timeout=121", false},
        {"--network-timeout=-5", false},
        {"--network-timeout=+", false},
        {"--network-timeout=", false},
        {"--network-timeout=1.5", false},
        {"--network-timeout= 30", false},
        {"--network-timeout=1e2", false},
        {"--network-timeout=4294967296", false},
        {"--network-timeout", false},
        {"--demuxer-max-bytes=512MiB", true},
        {"--demuxer-max-bytes=+1MiB", true},
        {"--demuxer-max-bytes=50MiB", true},
        {"--demuxer-max-back-bytes=25MiB", true},
        {"--demuxer-max-bytes=513MiB", false},
        {"--demuxer-max-bytes=0MiB", false},
        {"--demuxer-max-bytes=MiB", false},
        {"--demuxer-max-bytes=+MiB", false},
        {"--demuxer-max-bytes=50mib", false},
        {"--demuxer-max-bytes=50M", false},
        {"--demuxer-max-bytes=50 MiB", false},
        {"--demuxer-max-bytes=50", false},
        {"--user-agent=", true},
        {"--user-agent=" + ua(300), true},
        {"--user-agent=" + ua(301), false},
        {"--user-agent=a\tb", false},
        {"--user-agent=a\x7f" "b", false},
        {"--user-agent=a\xc2\x85" "b", false},
        {"--user-agent=caf\xc3\xa9", true},
        {"--user-agent=" + std::string(kDesktopUserAgent), true},
        {"--script=/tmp/x.lua", false},
        {"--tls-verify=no", false},
    };
    for (const Case& c : cases) {
        Status st = validate_mpv_args({c.option});
        EXPECT_EQ(st.ok(), c.allowed) << c.option << " -> " << (st.ok() ? "allowed" : st.error());
    }
}

TEST(StartOptions, RefusalNamesTheOptionShortened) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string long_option = "--" + std::string(58, 'k');
    // Two dashes and 37 letters make 39 bytes, and the first accented letter takes bytes 40 and
    // 41. A cut after 40 bytes would leave half a character, so the expected text has 41 bytes.
    const std::string accented = "--" + std::string(37, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    // The name ends at the first equals sign, so the row with =1=2 leaves only
    // --demuxer-max-bytes. A name without dashes is reported as it came.
    const Case cases[] = {
        {{"--ytdl=yes"}, "mpv option not allowed: --ytdl"},
        {{"--vo=direct3d"}, "mpv option not allowed: --vo"},
        {{"vo=gpu-next"}, "mpv option not allowed: vo"},
        {{"--demuxer-max-bytes=1=2"}, "mpv option not allowed: --demuxer-max-bytes"},
        {{long_option}, "mpv option not allowed: " + long_option.substr(0, 40)},
        // 40 characters, not bytes: the 40th is the first "é".
        {{accented}, "mpv option not allowed: " + accented.substr(0, 41)},
        // The first refused option of the list is named.
        {{"--cache=yes", "--cache=maybe", "--ytdl=yes"}, "mpv option not allowed: --cache"},
    };
    for (const Case& c : cases) {
        Status st = validate_mpv_args(c.args);
        // Ends the test on an accepted row, before error() is read from a status that has none.
        ASSERT_FALSE(st.ok()) << c.error;
        EXPECT_EQ(st.error(), c.error);
    }
    EXPECT_TRUE(validate_mpv_args({}).ok());
}

TEST(StartOptions, ThePagesOwnStartSetPassesWhole) {
    // One refused entry fails a whole list, so tightening the rule for any option here would block
    // the complete start set.
    std::vector<std::string> page = {"--vo=gpu-next",
                                     "--hwdec=auto-safe",
                                     "--keep-open=yes",
                                     "--force-window",
                                     "--user-agent=" + std::string(kDesktopUserAgent),
                                     "--network-timeout=30",
                                     "--stream-lavf-o=multiple_requests=0",
                                     "--cache=yes",
                                     "--demuxer-max-bytes=50MiB",
                                     "--demuxer-max-back-bytes=25MiB",
                                     "--ytdl=no"};
    EXPECT_TRUE(validate_mpv_args(page).ok());
    EXPECT_TRUE(validate_mpv_args({"--vo=gpu-next,gpu", "--hwdec=no"}).ok());
    EXPECT_TRUE(validate_observed_properties({"pause", "time-pos", "duration", "filename", "seeking",
                                              "paused-for-cache", "eof-reached", "core-idle", "volume", "mute", "aid",
                                              "sid", "speed", "sub-scale", "track-list"})
                    .ok());
}

TEST(ObservedProperties, NameRuleTable) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    // The rule is about form, not a list of known names: a/b and 64 letters a pass. A name starts
    // with a lower-case letter and has at most 64 characters; upper case, underscore, dot and
    // equals sign are refused. The row of 65 letters also shows the cut to 40 in the text.
    const Case cases[] = {
        {"time-pos", ""},
        {"a/b", ""},
        {"demuxer-cache-state", ""},
        {std::string(64, 'a'), ""},
        {"Time-pos", "mpv property not allowed: Time-pos"},
        {"9lives", "mpv property not allowed: 9lives"},
        {"a_b", "mpv property not allowed: a_b"},
        {"a.b", "mpv property not allowed: a.b"},
        {"", "mpv property not allowed: "},
        {std::string(65, 'a'), "mpv property not allowed: " + std::string(40, 'a')},
        {"a=b", "mpv property not allowed: a"},
    };
    for (const Case& c : cases) {
        Status st = validate_observed_properties({c.name});
        if (c.error.empty()) EXPECT_TRUE(st.ok()) << c.name;
        else EXPECT_EQ(st.ok() ? "accepted" : st.error(), c.error) << c.name;
    }
    EXPECT_TRUE(validate_observed_properties({}).ok());
}

TEST(EnforcedOptions, AppendedLastInOrder) {
    // mpv lets a later option override an earlier one of the same name, so the enforced options
    // have to follow the caller's; put first, they could be undone.
    auto args = append_enforced_mpv_args({"--cache=yes"}, std::filesystem::path("/data/mpv-cacerts.pem"));
    EXPECT_EQ(args, (std::vector<std::string>{"--cache=yes", "--ytdl=no", "--load-scripts=no",
                                              "--load-unsafe-playlists=no", "--config=no", "--tls-verify=yes",
                                              "--tls-ca-file=/data/mpv-cacerts.pem"}));
    auto none = append_enforced_mpv_args({}, std::nullopt);
    ASSERT_EQ(none.size(), 6u);
    // A missing CA path does not drop the option. With verification on and no certificate to
    // trust, a TLS stream fails instead of being played unverified.
    EXPECT_EQ(none.back(), "--tls-ca-file=/dev/null");
    // A path that is not UTF-8 text cannot be handed over: no trusted certificate at all.
    EXPECT_EQ(mpv_tls_args(std::filesystem::path("/data/\xff/mpv-cacerts.pem")).back(), "--tls-ca-file=/dev/null");
}

// Values are pulled to the nearer bound, 500 or 10000, not refused. 0 becomes 500, so it cannot
// switch the time-out off.
TEST(EnforcedOptions, IpcTimeoutIsBounded) {
    EXPECT_EQ(clamp_ipc_timeout(0), 500u);
    EXPECT_EQ(clamp_ipc_timeout(499), 500u);
    EXPECT_EQ(clamp_ipc_timeout(3000), 3000u);
    EXPECT_EQ(clamp_ipc_timeout(10000), 10000u);
    EXPECT_EQ(clamp_ipc_timeout(60000), 10000u);
}

// A command is allowed by its exact name together with the number, type and spelling of its
// arguments. Command names and flags are case-sensitive, so Stop and Absolute fail, while a URL
// scheme is not, so HTTPS passes. loadfile takes a URL with an accepted scheme and something after
// it, plus one optional mode; a third argument such as start=10 is refused.
TEST(CommandGate, ShapeTable) {
    struct Case {
        std::string name;
        // The JSON type counts as well as the value: set_property takes a number, text or boolean
        // but not null, an array or an object, and a seek position may be 12.5 as number or text
        // but not true.
        Json args;
        bool allowed;
    };
    // A seek position given as text is trimmed of white space and must then be a finite decimal
    // number: .5, 5. and +1E-3 pass, while 1e400 exceeds the range of a double and fails, as do
    // inf, nan and 0x10. Flags are pieces joined by plus signs, and an empty piece is refused, as
    // in absolute++exact. Contradictions are not judged: absolute+relative passes. The literal
    // with \xa0 is split because the digits after it would be read as part of the escape.
    const Case cases[] = {
        {"stop", Json::array(), true},
        {"stop", Json::array({1}), false},
        {"loadfile", Json::array({"http://example.test/live/1.ts", "replace"}), true},
        {"loadfile", Json::array({"HTTPS://example.test/a.m3u8"}), true},
        {"loadfile", Json::array({"rtmp://example.test/live"}), true},
        {"loadfile", Json::array({"rtsps://example.test/cam"}), true},
        {"loadfile", Json::array({"http://x", "append"}), true},
        {"loadfile", Json::array({"http://x", "append-play"}), true},
        {"loadfile", Json::array({"file:///etc/passwd"}), false},
        {"loadfile", Json::array({"/home/user/video.mp4"}), false},
        {"loadfile", Json::array({"C:\\Videos\\a.mp4"}), false},
        {"loadfile", Json::array({"http://"}), false},
        {"loadfile", Json::array({"://example.test/a"}), false},
        {"loadfile", Json::array({"httpx://example.test/a"}), false},
        {"loadfile", Json::array({"udp://239.0.0.1:1234"}), false},
        {"loadfile", Json::array({"http://x", "Replace"}), false},
        {"loadfile", Json::array({"http://x", "replace", "start=10"}), false},
        {"loadfile", Json::array(), false},
        {"loadfile", Json::array({5}), false},
        {"seek", Json::array({12.5}), true},
        {"seek", Json::array({"12.5"}), true},
        {"seek", Json::array({" 12.5\t"}), true},
        {"seek", Json::array({"\xc2\xa0" "12.5\xe3\x80\x80"}), true},  // Unicode white space
        {"seek", Json::array({"-10", "relative"}), true},
        {"seek", Json::array({30, "absolute+exact"}), true},
        {"seek", Json::array({"50", "absolute-percent"}), true},
        {"seek", Json::array({".5"}), true},
        {"seek", Json::array({"5."}), true},
        {"seek", Json::array({"1e3"}), true},
        {"seek", Json::array({"+1E-3"}), true},
        {"seek", Json::array({1, "relative+relative"}), true},
        {"seek", Json::array({1, "absolute+relative"}), true},
        {"seek", Json::array({"abc"}), false},
        {"seek", Json::array({"inf"}), false},
        {"seek", Json::array({"nan"}), false},
        {"seek", Json::array({"1e400"}), false},
        {"seek", Json::array({"0x10"}), false},
        {"seek", Json::array({"1_000"}), false},
        {"seek", Json::array({"."}), false},
        {"seek", Json::array({"1e"}), false},
        {"seek", Json::array({""}), false},
        {"seek", Json::array({true}), false},
        {"seek", Json::array({5, ""}), false},
        {"seek", Json::array({5, "absolute+"}), false},
        {"seek", Json::array({5, "+absolute"}), false},
        {"seek", Json::array({5, "absolute++exact"}), false},
        {"seek", Json::array({5, "Absolute"}), false},
        {"seek", Json::array({5, 1}), false},
        {"seek", Json::array({5, "absolute", "exact"}), false},
        {"seek", Json::array(), false},
        {"cycle", Json::array({"pause"}), true},
        {"cycle", Json::array({"aid", "up"}), true},
        {"cycle", Json::array({"sid", "down"}), true},
        {"cycle", Json::array({"fullscreen"}), false},
        {"cycle", Json::array({"pause", "UP"}), false},
        {"cycle", Json::array({"pause", 1}), false},
        {"set_property", Json::array({"volume", 80}), true},
        {"set_property", Json::array({"pause", true}), true},
        {"set_property", Json::array({"start", "none"}), true},
        {"set_property", Json::array({"video-aspect-override", "-1"}), true},
        {"set_property", Json::array({"time-pos", 12.5}), true},
        {"set_property", Json::array({"volume", nullptr}), false},
        {"set_property", Json::array({"volume", Json::array({1})}), false},
        {"set_property", Json::array({"volume", Json::object()}), false},
        {"set_property", Json::array({"path", "x"}), false},
        {"set_property", Json::array({"volume"}), false},
        {"get_property", Json::array({"demuxer-cache-state"}), true},
        {"get_property", Json::array({"track-list"}), true},
        {"get_property", Json::array({"time-pos"}), true},
        {"get_property", Json::array({"Time-pos"}), false},
        {"get_property", Json::array({""}), false},
        {"get_property", Json::array({5}), false},
        {"get_property", Json::array({"a", "b"}), false},
        {"Stop", Json::array(), false},
        {"quit", Json::array(), false},
        {"run", Json::array({"sh"}), false},
        {"observe_property", Json::array({1, "pause"}), false},
    };
    for (const Case& c : cases) {
        auto r = validate_mpv_command(c.name, c.args);
        EXPECT_EQ(r.ok(), c.allowed) << c.name << " " << c.args.dump() << " -> " << (r.ok() ? r->dump() : r.error());
        if (!r.ok()) {
            // The text names the command but not its arguments, so a refused URL does not appear
            // in it. A name without an equals sign stays whole, because substr takes npos as the
            // rest of the string.
            EXPECT_EQ(r.error(), "mpv command not allowed: " + c.name.substr(0, c.name.find('=')));
        }
    }
}

TEST(CommandGate, CommandArrayKeepsTheArgumentsAsTheyCame) {
    auto load = validate_mpv_command("loadfile", Json::array({"http://example.test/a.ts", "replace"}));
    ASSERT_TRUE(load.ok());
    EXPECT_EQ(load->dump(), R"(["loadfile","http://example.test/a.ts","replace"])");
    auto seek = validate_mpv_command("seek", Json::array({" 12.5 ", "absolute"}));
    ASSERT_TRUE(seek.ok());
    // White space is ignored only for the check; the argument passed on keeps its blanks.
    EXPECT_EQ(seek->dump(), R"(["seek"," 12.5 ","absolute"])");  // a text position stays text
    auto stop = validate_mpv_command("stop", Json::array());
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(stop->dump(), R"(["stop"])");
    // These arguments are valid for set_property, so the refusal is due to the name: it is matched
    // in full, and cut at the equals sign only for the text.
    auto named = validate_mpv_command("set_property=x", Json::array({"pause", true}));
    EXPECT_EQ(named.ok() ? "" : named.error(), "mpv command not allowed: set_property");
    auto quit = validate_mpv_command("quit", Json::array());
    EXPECT_EQ(quit.ok() ? "" : quit.error(), "mpv command not allowed: quit");
}

TEST(Margins, EachSideBoundedOrUnset) {
    const double inf = std::numeric_limits<double>::infinity();
    // -0.2 rises to 0.0 and 1.5 falls to 0.9, the two bounds; 0.25 lies between them and stays. A
    // side without a value stays unset, not 0.
    VideoMargins m = bound_margins(-0.2, 1.5, 0.25, std::nullopt);
    EXPECT_EQ(m.left, 0.0);
    EXPECT_EQ(m.right, 0.9);
    EXPECT_EQ(m.top, 0.25);
    EXPECT_FALSE(m.bottom);
    // The bounds themselves are kept. NaN compares false with both of them, so a plain clamp would
    // let it through; it becomes unset instead.
    VideoMargins n = bound_margins(0.0, 0.9, 0.95, std::nan(""));
    EXPECT_EQ(n.left, 0.0);
    EXPECT_EQ(n.right, 0.9);
    EXPECT_EQ(n.top, 0.9);
    EXPECT_FALSE(n.bottom);
    // Infinities count as no value and are not clamped; otherwise these two sides would end as 0.9
    // and 0.0.
    VideoMargins o = bound_margins(inf, -inf, std::nullopt, std::nullopt);
    // Asks whether a side is set, not what it holds, so a side of 0.0 would fail here too.
    EXPECT_FALSE(o.left || o.right || o.top || o.bottom);
}

}  // namespace
}  // namespace zoq::player
