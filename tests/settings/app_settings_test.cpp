// The settings file end to end through zoq-harness: the exact file form,
// defaults for missing, damaged and non-UTF-8 files, the refusals that leave
// the file alone, and the start-up read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness_client.hpp"

using nlohmann::json;
using zoq::test::Harness;
using zoq::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, so the comparisons below see line ends and
// invalid UTF-8 unchanged. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An ofstream does not create folders, so the parents are made first. The unnamed stream closes at
// the end of its statement, so the text is written out before a test starts its harness.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class AppSettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path config() const { return dir.path() / "data" / "app.zoqplayer.desktop"; }
    fs::path file() const { return config() / "settings.json"; }
};

TEST_F(AppSettingsTest, MissingFileReadsTrueAndCreatesNothing) {
    Harness h(dir.path());
    auto r = h.call("get_app_setting", {{"key", "hardware_acceleration"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "true");
    h.finish();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(h.stderr_text().find("AppSettings"), std::string::npos);
}

TEST_F(AppSettingsTest, FileContentsAndWhatIsRead) {
    struct Case {
        std::string text;
        std::string expected;
        // Kept apart from the value, because a file can fall back to the default without a
        // warning, as the last row does.
        bool warns;
    };
    // The default is true, so only the row that expects "false" shows a stored value being used.
    // That row also shows that unknown keys and trailing white space are accepted. A repeated key
    // counts as malformed even when both values agree.
    const Case cases[] = {
        {"{}", "true", false},
        {"{\"other\": [1, {\"x\": null}], \"hardware_acceleration\": false}  \n", "false", false},
        {"{\"hardware_acceleration\": \"false\"}", "true", true},
        {"{\"hardware_acceleration\": false, \"hardware_acceleration\": false}", "true", true},
        {"[false]", "true", true},
        {"{\"hardware_acceleration\": false} x", "true", true},
        {"not json", "true", true},
        {"{\"hardware_acceleration\": false, \"n\": \"\xff\"}", "true", false},  // not UTF-8: silent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The file must be there before the harness is built, because the setting is also read at
        // start-up.
        write_file(file(), c.text);
        Harness h(dir.path());
        auto r = h.call("get_app_setting", {{"key", "hardware_acceleration"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, c.expected);
        h.finish();
        // An expected warning gets up to 30 seconds to appear. Absence can only be shown by
        // waiting the whole time out, so those rows wait just one second.
        bool warned = h.wait_stderr("[AppSettings] Malformed settings.json, using defaults: ",
                                     c.warns ? std::chrono::seconds(30) : std::chrono::seconds(1));
        EXPECT_EQ(warned, c.warns) << h.stderr_text();
        EXPECT_EQ(read_file(file()), c.text);  // readers never touch the file
    }
}

TEST_F(AppSettingsTest, SetWritesTheThreeLineFormAndLogsFirst) {
    fs::path nested = dir.path() / "deep" / "er";
    Harness h(nested);  // the configuration folder does not exist yet
    auto r = h.call("set_app_setting", {{"key", "hardware_acceleration"}, {"value", "false"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    fs::path f = nested / "data" / "app.zoqplayer.desktop" / "settings.json";
    // The command takes the value as text, but the file holds a bare boolean. There is no newline
    // after the closing brace.
    EXPECT_EQ(read_file(f), "{\n  \"hardware_acceleration\": false\n}");
    EXPECT_FALSE(fs::exists(f.parent_path() / "settings.json.tmp"));
    EXPECT_EQ(h.call("get_app_setting", {{"key", "hardware_acceleration"}}).value, "false");
    h.finish();
    EXPECT_TRUE(h.wait_stderr("[AppSettings] hardware_acceleration set to false"));
}

TEST_F(AppSettingsTest, RefusalsLeaveTheFileAlone) {
    // The one-line form would not survive a rewrite in the three-line form, so even storing true
    // again would show up in the final comparison.
    const std::string before = "{\"hardware_acceleration\": true, \"keep\": 1}";
    write_file(file(), before);
    Harness h(dir.path());
    struct Case {
        std::string key, value, error;
    };
    // Values and keys are matched exactly, with no trimming or change of case. The error repeats
    // the input as given, hence the two spaces before "true" in the third row and the space that
    // ends the fourth.
    const Case cases[] = {
        {"hardware_acceleration", "False", "Invalid boolean value: False"},
        {"hardware_acceleration", "1", "Invalid boolean value: 1"},
        {"hardware_acceleration", " true", "Invalid boolean value:  true"},
        {"hardware_acceleration ", "true", "Unknown app setting: hardware_acceleration "},
    };
    for (const Case& c : cases) {
        auto r = h.call("set_app_setting", {{"key", c.key}, {"value", c.value}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
    auto g = h.call("get_app_setting", {{"key", "HARDWARE_ACCELERATION"}});
    EXPECT_EQ(g.error, "Unknown app setting: HARDWARE_ACCELERATION");
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(AppSettingsTest, MalformedFileIsReplacedOnTheFirstSetAndConcurrentSetsDoNotInterleave) {
    write_file(file(), "{broken");
    Harness h(dir.path());
    std::vector<int> ids;
    // All 20 requests go out before any reply is awaited, so they can overlap. Even i sends false
    // and odd i sends true.
    for (int i = 0; i < 20; ++i)
        ids.push_back(h.send("set_app_setting", {{"key", "hardware_acceleration"}, {"value", i % 2 ? "true" : "false"}}));
    for (int id : ids) EXPECT_TRUE(h.wait(id).ok);
    std::string text = read_file(file());
    // The order of handling is not fixed, so either value may win, but the file must be one whole
    // text with nothing left over from another write.
    EXPECT_TRUE(text == "{\n  \"hardware_acceleration\": false\n}" || text == "{\n  \"hardware_acceleration\": true\n}") << text;
}

TEST_F(AppSettingsTest, StartUpReadsTheStoredValue) {
    write_file(file(), "{\"hardware_acceleration\": false}");
    Harness h(dir.path());
    h.call("get_app_setting", {{"key", "hardware_acceleration"}});
    h.finish();
    EXPECT_TRUE(h.wait_stderr("[App] hardware_acceleration = false")) << h.stderr_text();
}

TEST_F(AppSettingsTest, PlantedLinkAtTheTemporaryNameIsRefused) {
    fs::create_directories(config());
    fs::path outside = dir.path() / "outside.txt";
    write_file(outside, "keep");
    // Opening the temporary name for writing in the ordinary way would follow the link and
    // overwrite outside.txt, which lies outside the configuration folder.
    fs::create_symlink(outside, config() / "settings.json.tmp");
    Harness h(dir.path());
    auto r = h.call("set_app_setting", {{"key", "hardware_acceleration"}, {"value", "false"}});
    EXPECT_FALSE(r.ok);
    // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error.rfind("Write error: ", 0), 0u) << r.error;
    EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
