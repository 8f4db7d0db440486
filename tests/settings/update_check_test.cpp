// The update check: the version order and the installer-name rule as tables
// in process, and zoq_update_check end to end through zoq-harness against an
// HTTPS fixture serving manifests signed at test time with a test key.
#include <gtest/gtest.h>

#include <sodium.h>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "minisign_key.hpp"
#include "settings/update_check.hpp"

using nlohmann::json;
using zoq::test::Harness;
using zoq::test::TempDir;
using zoq::test::TestKey;
using zoq::test::b64;

namespace {

// The parse result is dereferenced unchecked, so the version must be valid. has_platforms stays
// true even without signatures, which makes an empty list stand for a platform map with no
// entries.
zoq::settings::UpdateRelease release_with(const std::string& version, std::vector<std::string> signatures) {
    zoq::settings::UpdateRelease r;
    r.version = *zoq::settings::parse_semver(version);
    r.has_platforms = true;
    for (auto& s : signatures) r.entries.push_back({"p", "https://example.invalid/x", std::move(s)});
    return r;
}

TEST(UpdateVersionOrder, ComparesLikeTheUpdater) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    // Numbers compare by value, so 0.10.0 is above 0.9.9 and alpha.2 is below alpha.10. A
    // pre-release ranks below its release, a numeric identifier below a word, and a shorter list
    // below a longer one that starts the same. Build metadata counts too: 0.9.0+1 is above 0.9.0,
    // +2 is below +10, and +01 is above +1.
    const Case cases[] = {
        {"0.9.0", "0.9.0", 0},
        {"0.9.1", "0.9.0", 1},
        {"0.10.0", "0.9.9", 1},
        {"0.9.1-beta.1", "0.9.0", 1},
        {"0.9.0-rc.1", "0.9.0", -1},
        {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-1", "1.0.0-alpha", -1},
        {"1.0.0-beta", "1.0.0-alpha", 1},
        {"0.9.0+1", "0.9.0", 1},
        {"0.9.0+2", "0.9.0+10", -1},
        {"0.9.0+01", "0.9.0+1", 1},
        {"0.9.0+a", "0.9.0+9", 1},
        {"0.9.0+1.1", "0.9.0+1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = zoq::settings::parse_semver(c.a), b = zoq::settings::parse_semver(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(zoq::settings::compare_semver(*a, *b), c.expected);
        // Swapping the arguments must flip the sign, which catches a rule that was applied to one
        // side only.
        EXPECT_EQ(zoq::settings::compare_semver(*b, *a), -c.expected);
    }
    // Leading zeros are refused in the version numbers and in numeric pre-release identifiers,
    // although the table above accepts them in build metadata. Empty identifiers, a missing third
    // number, a "v" and a trailing space are refused as well.
    for (const char* bad : {"0.9", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2.3 "})
        EXPECT_FALSE(zoq::settings::parse_semver(bad)) << bad;
}

TEST(UpdateInstallerName, EverySignatureMustNameThisInstallerAtThisVersion) {
    TestKey key;
    const std::string good = key.signature("Zoq Player_0.9.1_x64-setup.exe");
    // A valid signature whose Base64 ends in padding, to drop it.
    std::string padded;
    // Base64 ends in '=' unless the byte count is a multiple of three, so the name grows by one
    // letter until the encoded signature is padded.
    for (std::string name = "Zoq Player_0.9.1_a"; padded.empty(); name += "a")
        if (std::string s = key.signature(name); s.back() == '=') padded = s;
    struct Case {
        std::string name;
        std::string version;
        std::vector<std::string> signatures;
        bool accepted;
    };
    // The file name must start with "Zoq Player_", then the version, then another underscore. For
    // 0.9.1 that rules out 0.9.10 and a name that stops after the version. Fields are split at
    // tabs, and "file:" counts only at the start of one, so "xfile:" does not match. One bad
    // signature refuses the whole release, and an empty list is refused too rather than passing
    // because nothing in it failed.
    const std::vector<Case> cases = {
        {"plain", "0.9.1", {good}, true},
        {"build metadata in the name", "0.9.0+1", {key.signature("Zoq Player_0.9.0+1_x64-setup.exe")}, true},
        {"carriage returns", "0.9.1",
         {b64(key.signature_file("file:Zoq Player_0.9.1_a.exe\ttimestamp:1", nullptr, "\r\n"))}, true},
        {"white space around the Base64", "0.9.1", {" \n" + good + "\r\n "}, true},
        {"file field first", "0.9.1", {b64(key.signature_file("file:Zoq Player_0.9.1_a.exe\tx:1"))}, true},
        {"padded", "0.9.1", {padded}, true},
        {"missing padding", "0.9.1", {padded.substr(0, padded.find('='))}, false},
        {"file: inside another field", "0.9.1", {b64(key.signature_file("xfile:Zoq Player_0.9.1_a.exe"))}, false},
        {"longer version", "0.9.1", {key.signature("Zoq Player_0.9.10_x64.exe")}, false},
        {"ends after the version", "0.9.1", {key.signature("Zoq Player_0.9.1")}, false},
        {"display name in lower case", "0.9.1", {key.signature("zoq player_0.9.1_x64.exe")}, false},
        {"another product", "0.9.1", {key.signature("Other_0.9.1_x64.exe")}, false},
        {"one of two names another installer", "0.9.1", {good, key.signature("Other_0.9.1_x.exe")}, false},
        {"empty platform map", "0.9.1", {}, false},
        {"not Base64", "0.9.1", {"%%%"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zoq::settings::check_update_installer_name(release_with(c.version, c.signatures)), c.accepted);
    }
    // An equal version is not an update. A newer one whose signature names the right installer is.
    auto current = *zoq::settings::parse_semver("0.9.0");
    EXPECT_FALSE(zoq::settings::update_version_comparator(current, release_with("0.9.0", {good})));
    EXPECT_TRUE(zoq::settings::update_version_comparator(current, release_with("0.9.1", {good})));
}

class UpdateCheckTest : public ::testing::Test {
protected:
    TestKey key;
    TempDir dir;
    // The server's handler reads manifest and status through this at request time, so a test sets
    // them before it calls check. They are declared before the server so that they are ready
    // before it starts and outlive it.
    std::string manifest;
    int status = 200;
    zoq::test::FixtureHttpServer server{[this](const zoq::test::FixtureRequest&) {
                                            return zoq::test::Reply::text(status, manifest, "application/json");
                                        },
                                        {true, "127.0.0.1"}};

    // Each call runs its own harness to the end, so the log holds the lines of that one check. The
    // log is copied after finish to include what was written late.
    zoq::test::HarnessReply check(const std::string& endpoint_path = "/updates/latest.json",
                                  std::string* log = nullptr) {
        Harness h(dir.path(), {"ZOQ_TEST_UPDATER_ENDPOINT=" + server.url(endpoint_path),
                               "ZOQ_TEST_UPDATER_PUBKEY=" + key.pubkey_config(),
                               "ZOQ_TEST_CA_FILE=" + zoq::test::TestCa::shared().ca_file().string()});
        auto r = h.call("zoq_update_check");
        h.finish();
        if (log) *log = h.stderr_text();
        return r;
    }
    // The entries share one URL and differ only in platform name and signature, which are the
    // parts the tests vary.
    static json platforms(std::initializer_list<std::pair<const char*, std::string>> entries) {
        json p = json::object();
        for (auto& [name, sig] : entries) p[name] = {{"url", "https://127.0.0.1/x.exe"}, {"signature", sig}};
        return p;
    }
};

TEST_F(UpdateCheckTest, NewerReleaseIsOfferedAsItsRecord) {
    json m = {{"version", "0.9.1"},
              {"notes", "Fixes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", platforms({{"windows-x86_64", key.signature("Zoq Player_0.9.1_x64-setup.exe")}})}};
    manifest = m.dump();
    auto r = check();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.is_object()) << r.value;
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    // nlohmann's default json sorts keys; compare the set and the values.
    EXPECT_TRUE(r.value["rid"].is_number_unsigned());
    EXPECT_EQ(r.value["currentVersion"], "0.9.0");
    EXPECT_EQ(r.value["version"], "0.9.1");
    // The date is null although the manifest has a pub_date. The original text is still available
    // to the caller through rawJson, which must equal the whole manifest.
    EXPECT_TRUE(r.value["date"].is_null());
    EXPECT_EQ(r.value["body"], "Fixes");
    EXPECT_EQ(r.value["rawJson"], m);
    // The six fields checked above are the entire record, so an added field fails here.
    EXPECT_EQ(keys.size(), 6u);
}

TEST_F(UpdateCheckTest, EachManifestCase) {
    // The installer name is right for 0.9.1, so only the key can make this signature fail.
    const std::string other_key_sig = TestKey().signature("Zoq Player_0.9.1_x64-setup.exe");
    const std::string good_comment = "timestamp:1\tfile:Zoq Player_0.9.1_a.exe";
    // Both file names would pass the installer rule, so only the signature check can tell this
    // file from a valid one.
    const std::string tampered = b64(key.signature_file("timestamp:1\tfile:Zoq Player_0.9.1_evil.exe", &good_comment));
    struct Case {
        std::string name;
        json manifest;
        std::string expected;  // "null", "record", or the error text
        bool warns = false;
    };
    // The running version is 0.9.0. Older and equal releases give null without a warning. A
    // signature that does not verify is an error, while one that verifies but names another
    // installer gives null and one warning. The rows use both manifest forms: a single url and
    // signature at the top level, and a platforms map.
    const std::vector<Case> cases = {
        {"older", {{"version", "0.8.5"}, {"url", "https://h/x"}, {"signature", key.signature("Zoq Player_0.8.5_a")}},
         "null"},
        {"equal", {{"version", "0.9.0"}, {"url", "https://h/x"}, {"signature", key.signature("Zoq Player_0.9.0_a")}},
         "null"},
        {"build metadata", {{"version", "0.9.0+1"}, {"url", "https://h/x"},
                            {"signature", key.signature("Zoq Player_0.9.0+1_a.exe")}}, "record"},
        {"signed by another key", {{"version", "0.9.1"}, {"url", "https://h/x"}, {"signature", other_key_sig}},
         "The update manifest's signatures do not verify with the updater's public key"},
        {"tampered trusted comment", {{"version", "0.9.1"}, {"url", "https://h/x"}, {"signature", tampered}},
         "The update manifest's signatures do not verify with the updater's public key"},
        {"wrong installer name", {{"version", "0.9.1"}, {"url", "https://h/x"},
                                  {"signature", key.signature("Other_0.9.1_a.exe")}}, "null", true},
        {"one platform names another installer",
         {{"version", "0.9.1"},
          {"platforms", platforms({{"a", key.signature("Zoq Player_0.9.1_a.exe")}, {"b", key.signature("X_0.9.1_b")}})}},
         "null", true},
        {"empty platform map", {{"version", "0.9.1"}, {"platforms", json::object()}}, "null", true},
        {"no version", {{"url", "https://h/x"}, {"signature", "x"}}, "Could not fetch a valid release JSON from the remote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manifest = c.manifest.dump();
        std::string log;
        auto r = check("/updates/latest.json", &log);
        if (c.expected == "null") {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_TRUE(r.value.is_null()) << r.value;
        } else if (c.expected == "record") {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.value["version"], c.manifest["version"]);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.expected);
        }
        const std::string warning = "[Update] Version 0.9.1 announced, but its signature is for another installer: ignored";
        std::size_t count = 0;
        // Occurrences are counted, not just looked for, so a warning logged twice fails as well.
        // Searching on from at + 1 keeps find from returning the same match again. The fixed 0.9.1
        // in the text is enough because every row that warns announces that version.
        for (std::size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++count;
        EXPECT_EQ(count, c.warns ? 1u : 0u) << log;
    }
}

// A manifest is read no deeper than a command's arguments may be: a deeper
// value would be copied into the offer and written out by recursion once per
// level, which a value nested deep enough turns into a crash.
TEST_F(UpdateCheckTest, ManifestNestedDeeperThanTheDispatcherAcceptsIsRefused) {
    // Everything before "extra" makes a release that would be offered, so the depth alone decides
    // the result.
    const std::string head = R"({"version":"0.9.1","url":"https://h/x","signature":")" +
                             key.signature("Zoq Player_0.9.1_a.exe") + R"(","extra":)";
    // The manifest's own object is level 1, so `levels` in "extra" makes levels + 1.
    auto with_extra = [&](std::size_t levels) {
        // Builds empty arrays inside each other: with levels = 2 the value is [[]], and the
        // manifest is three levels deep.
        return head + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    struct Case {
        std::size_t levels;
        bool offered;
    };
    // 127 + 1 = 128 levels is the deepest manifest accepted, and 128 + 1 = 129 is refused. The
    // 50000 row checks that extreme depth still ends in an ordinary error reply.
    const Case cases[] = {{127, true}, {128, false}, {50000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        manifest = with_extra(c.levels);
        auto r = check();
        if (c.offered) {
            ASSERT_TRUE(r.ok) << r.error;
            // The accepted manifest must come back whole, nested value included. Only this row's
            // text is parsed in the test.
            EXPECT_EQ(r.value["rawJson"], json::parse(manifest));
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, "Could not fetch a valid release JSON from the remote");
        }
    }
}

TEST_F(UpdateCheckTest, TransportFailuresAreErrors) {
    // The status is still 200 here, so the unreadable body is what fails. The 404 below gives the
    // same text, so a caller cannot tell the two apart by message.
    manifest = "not json";
    EXPECT_EQ(check().error, "Could not fetch a valid release JSON from the remote");
    status = 404;
    manifest = "{}";
    EXPECT_EQ(check().error, "Could not fetch a valid release JSON from the remote");

    TempDir other;
    // check always passes the HTTPS fixture's URL, so this case builds its own harness with a
    // plain HTTP endpoint. The expected text names the scheme, not a failed connection.
    Harness h(other.path(), {"ZOQ_TEST_UPDATER_ENDPOINT=http://127.0.0.1:9/updates/latest.json",
                             "ZOQ_TEST_UPDATER_PUBKEY=" + key.pubkey_config()});
    EXPECT_EQ(h.call("zoq_update_check").error, "Updater endpoints must use HTTPS.");
}

}  // namespace
