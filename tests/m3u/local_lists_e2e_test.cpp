// The device upload through its commands (m3u_file_write, m3u_file_finish,
// m3u_file_abort) and the import of the stored copy by "zoq-file://": ids,
// chunk limits, strict Base64, offsets, the size cap, links, pruning by
// modification times, and a copy that went missing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "harness_session.hpp"
#include "m3u/local_lists.hpp"
#include "m3u_support.hpp"

namespace zoq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared by the tests below as a valid id: 32 lower-case hex digits. The id is also the file stem,
// so an upload grows in "<id>.part" and a finished list stands as "<id>.m3u".
const std::string kId = "0123456789abcdef0123456789abcdef";

// Packs three bytes at a time into a 24-bit number and cuts it into four 6-bit alphabet indexes.
// One or two left-over bytes are padded with "=": "x" is 0x78, which gives indexes 30 and 0, hence
// "eA==". An empty input gives an empty string.
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes of 0x80 and above from being sign-extended, which would spill ones
        // over the higher bits of n.
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

// Drives the three upload commands over the harness session and hands back the raw replies, so a
// test can check a refusal as easily as a success. The paths let it look at the files behind the
// commands.
struct Upload : HarnessSession {
    fs::path lists() const { return h.data_dir() / "m3u_files"; }
    HarnessReply write(const std::string& id, std::uint64_t offset, const std::string& data) {
        return h.call("m3u_file_write", {{"id", id}, {"offset", offset}, {"data", data}});
    }
    HarnessReply finish(const std::string& id) { return h.call("m3u_file_finish", {{"id", id}}); }
    HarnessReply abort(const std::string& id) { return h.call("m3u_file_abort", {{"id", id}}); }
    // Throws when the file is missing, so a test that expects a removed file asks fs::exists
    // instead.
    std::uintmax_t size(const std::string& name) const { return fs::file_size(lists() / name); }
};

// Backdates a file, so that age rules can be tested without waiting.
void set_age(const fs::path& file, std::chrono::seconds age) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(M3uUpload, ChunksIdsAndLimits) {
    Upload u;
    // One fault per id: upper-case digits, 31 digits, 33 digits, and a "g" outside the hex range.
    for (const std::string bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                                  "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg"}) {
        EXPECT_EQ(u.write(bad, 0, "").error, "invalid local list id");
        EXPECT_EQ(u.finish(bad).error, "invalid local list id");
        EXPECT_EQ(u.abort(bad).error, "invalid local list id");
    }
    // Length and Base64 come before the id check.
    EXPECT_EQ(u.write("bad", 0, std::string(8388609, 'A')).error, "chunk too large");
    // The id is invalid here too, so the error shows which check runs first. "YR==" has the right
    // shape, but R is 17 and its low four bits, which belong to no byte, are not zero; the
    // accepted form of that byte is "YQ==".
    for (const std::string bad : {"abc", "YQ", "YR==", "Y===", "YQ==YQ==", "YW J", "YWJj\n", "YW-j"})
        EXPECT_EQ(u.write("bad", 0, bad).error, "invalid chunk") << bad;

    // The longest chunk allowed: 8388608 characters decode to 8388608 / 4 * 3 = 6291456 bytes. The
    // reply is the size of the upload file after the write, which is the offset the next chunk
    // must give.
    auto full = u.write(kId, 0, std::string(8388608, 'A'));
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.value, 6291456);
    auto next = u.write(kId, 6291456, base64("#EXTM3U\n"));
    EXPECT_EQ(next.value, 6291456 + 8);
    // An offset inside the bytes already stored is refused and the file keeps its size; offset 5
    // on a 4-byte file further down covers the opposite case, a gap.
    EXPECT_EQ(u.write(kId, 5, base64("x")).error, "chunk out of order");
    EXPECT_EQ(u.size(kId + ".part"), 6291456u + 8);

    // Offset 0 starts over.
    EXPECT_EQ(u.write(kId, 0, base64("abcd")).value, 4);
    EXPECT_EQ(u.write(kId, 5, base64("e")).error, "chunk out of order");
    EXPECT_EQ(u.size(kId + ".part"), 4u);
    EXPECT_EQ(u.write("ffffffffffffffffffffffffffffffff", 3, base64("e")).error, "local list: entity not found");

    // The size cap, on a sparse upload file just below it.
    ::truncate((u.lists() / (kId + ".part")).c_str(), 536870912 - 3);
    // Three bytes bring the file to exactly 536870912 bytes, which is still accepted. The next
    // byte is refused and the whole upload file is dropped with it.
    EXPECT_EQ(u.write(kId, 536870912 - 3, base64("abc")).value, 536870912);
    EXPECT_EQ(u.write(kId, 536870912, base64("d")).error, "list too large");
    EXPECT_FALSE(fs::exists(u.lists() / (kId + ".part")));

    // An empty upload cannot be finished.
    EXPECT_EQ(u.write(kId, 0, "").value, 0);
    // The refusal also removes the empty upload file, which is why a second finish finds nothing.
    EXPECT_EQ(u.finish(kId).error, "empty list");
    EXPECT_FALSE(fs::exists(u.lists() / (kId + ".part")));
    EXPECT_EQ(u.finish(kId).error, "local list: entity not found");

    // Finish replaces an earlier list; abort removes only the upload file.
    ASSERT_TRUE(u.write(kId, 0, base64("first")).ok);
    ASSERT_TRUE(u.finish(kId).ok);
    ASSERT_TRUE(u.write(kId, 0, base64("second")).ok);
    ASSERT_TRUE(u.finish(kId).ok);
    // "second" has 6 bytes while "first" and "third" have 5, so the size alone tells which upload
    // is stored.
    EXPECT_EQ(u.size(kId + ".m3u"), 6u);
    // With no upload in progress, abort still succeeds.
    EXPECT_TRUE(u.abort(kId).ok);
    ASSERT_TRUE(u.write(kId, 0, base64("third")).ok);
    EXPECT_TRUE(u.abort(kId).ok);
    EXPECT_FALSE(fs::exists(u.lists() / (kId + ".part")));
    EXPECT_EQ(u.size(kId + ".m3u"), 6u);
}

TEST(M3uUpload, LinksAreRefused) {
    Upload u;
    TempDir elsewhere;
    fs::create_directories(u.h.data_dir());
    // The link must stand in place before the first write, while the list folder does not exist
    // yet.
    fs::create_directory_symlink(elsewhere.path(), u.lists());
    EXPECT_EQ(u.write(kId, 0, base64("x")).error, "local list: unexpected link");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Removes the link itself, so the next write can set up a real folder.
    fs::remove(u.lists());

    ASSERT_TRUE(u.write(kId, 0, base64("#EXTM3U\n")).ok);
    const fs::path part = u.lists() / (kId + ".part");
    // The target holds 7 bytes, matching the offset 7 used below: the order check would pass if
    // the link were followed, so only the link check can refuse the write.
    write_file(elsewhere.path() / "target", "outside");
    fs::remove(part);
    fs::create_symlink(elsewhere.path() / "target", part);
    EXPECT_EQ(u.write(kId, 7, base64("x")).error, "local list: unexpected link");
    EXPECT_EQ(u.finish(kId).error, "local list: unexpected link");
    EXPECT_TRUE(u.abort(kId).ok);  // removes the link, not its target
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target"));

    fs::create_symlink(elsewhere.path() / "target", u.lists() / (kId + ".m3u"));
    auto reply = u.h.call("ingest_m3u", {{"url", "zoq-file://" + kId + "/x.m3u"}, {"dbName", kAccountDb},
                                         {"dnsProvider", "system"}});
    EXPECT_EQ(reply.error, "local list: unexpected link");
}

TEST(M3uUpload, PruningByModificationTimes) {
    Upload u;
    const std::string others[] = {"a0000000000000000000000000000000", "a1000000000000000000000000000000",
                                  "a2000000000000000000000000000000", "a3000000000000000000000000000000",
                                  "a4000000000000000000000000000000"};
    for (int k = 0; k < 5; ++k) {
        write_file(u.lists() / (others[k] + ".m3u"), "x");
        // Ages run from 5000 s for a0 down to 1000 s for a4.
        set_age(u.lists() / (others[k] + ".m3u"), std::chrono::seconds(1000 * (5 - k)));  // a4 is the newest
    }
    // Two unfinished uploads on either side of the one-hour limit; the write below is enough to
    // remove the stale one, before any finish.
    const std::string fresh = "b0000000000000000000000000000000", stale = "b1000000000000000000000000000000";
    write_file(u.lists() / (fresh + ".part"), "x");
    set_age(u.lists() / (fresh + ".part"), 3600s);
    write_file(u.lists() / (stale + ".part"), "x");
    set_age(u.lists() / (stale + ".part"), 3601s);
    write_file(u.lists() / "notes.txt", "left alone");

    ASSERT_TRUE(u.write(kId, 0, base64("#EXTM3U\n")).ok);
    EXPECT_TRUE(fs::exists(u.lists() / (fresh + ".part")));
    EXPECT_FALSE(fs::exists(u.lists() / (stale + ".part")));
    set_age(u.lists() / (kId + ".part"), 7200s);  // the current id's own upload is never pruned
    ASSERT_TRUE(u.finish(kId).ok);
    EXPECT_TRUE(fs::exists(u.lists() / (kId + ".m3u")));
    // The new list and the three newest others stay, four in all, so a0 and a1 go.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(fs::exists(u.lists() / (others[k] + ".m3u")), k >= 2) << others[k];
    EXPECT_TRUE(fs::exists(u.lists() / "notes.txt"));
}

TEST(M3uUpload, ImportOfTheStoredCopy) {
    Upload u;
    const std::string list = "#EXTM3U\n#EXTINF:-1,Local\nhttp://h/local.ts\n";
    // The cut at byte 10 falls two characters into the #EXTINF line: chunks need not end at a line
    // end.
    ASSERT_TRUE(u.write(kId, 0, base64(list.substr(0, 10))).ok);
    ASSERT_TRUE(u.write(kId, 10, base64(list.substr(10))).ok);
    ASSERT_TRUE(u.finish(kId).ok);
    const fs::path stored = u.lists() / (kId + ".m3u");
    // Old enough that the 600 s check after the import can pass only if the import renewed the
    // time.
    set_age(stored, 5000s);
    // The scheme is matched in any letter case, and the file name after the id does not take part
    // in finding the copy.
    auto reply = u.h.call("ingest_m3u", {{"url", "ZOQ-FILE://" + kId + "/My%20list.m3u"}, {"dbName", kAccountDb},
                                         {"dnsProvider", "system"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["live_count"], 1);
    EXPECT_EQ(u.query_one("SELECT name FROM live"), "Local");
    EXPECT_TRUE(fs::exists(stored));  // the run never deletes the stored copy
    EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(stored), 600s);  // touched by the import

    fs::remove(stored);
    auto missing = u.h.call("ingest_m3u", {{"url", "zoq-file://" + kId}, {"dbName", kAccountDb},
                                           {"dnsProvider", "system"}});
    EXPECT_EQ(missing.error, "local list missing");
    const std::vector<json> progress = u.progress();
    // Guards the size() - 2 index below; the last two events belong to the failed run.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2], (json{{"phase", "fetch"}, {"status", "started"}}));
    EXPECT_EQ(progress.back(),
              (json{{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "failed"}, {"error", "local list missing"}}));
    u.h.finish();
    EXPECT_TRUE(u.h.wait_stderr("[M3U] Copie du fichier de l'appareil illisible : local list missing"));
}

TEST(M3uUpload, LocalListAddresses) {
    using m3u::parse_local_list_url;
    EXPECT_EQ(**parse_local_list_url("ZOQ-FILE://" + kId), kId);
    EXPECT_EQ(**parse_local_list_url("zoq-file://" + kId + "/My list.m3u"), kId);
    EXPECT_EQ(parse_local_list_url("zoq-file://").error(), "invalid local list id");
    EXPECT_EQ(parse_local_list_url("zoq-file://" + kId.substr(1)).error(), "invalid local list id");
    EXPECT_FALSE(*parse_local_list_url("https://h/" + kId));
    EXPECT_FALSE(*parse_local_list_url("zoq-file:/"));
}

}  // namespace
}  // namespace zoq::test
