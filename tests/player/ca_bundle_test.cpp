// The player's certificate bundle against SSL_CERT_FILE / SSL_CERT_DIR
// fixtures in a temporary folder: what is exported (deduplicated, readable,
// within validity, in order), the exact PEM layout, reuse of an earlier file
// after a failed export, the run's cache, and MPV_TLS_READY throughout.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness_client.hpp"
#include "player/ca_bundle.hpp"
#include "player_support.hpp"

namespace zoq::player {
namespace {
namespace fs = std::filesystem;
using test::make_certificate;
using test::LogCapture;
using test::ScopedEnv;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A temporary local folder and certificate files; the bundle state is fresh.
struct BundleFixture : ::testing::Test {
    test::TempDir dir;
    fs::path cache = dir.path() / "cache";
    fs::path local = cache / "app.zoqplayer.desktop";
    ScopedEnv cache_env{"XDG_CACHE_HOME", cache.string()};
    ScopedEnv file_env{"SSL_CERT_FILE", std::nullopt};
    ScopedEnv dir_env{"SSL_CERT_DIR", std::nullopt};
    std::string a = make_certificate("Root A"), b = make_certificate("Root B");

    void SetUp() override { testing::reset_ca_bundle_state(); }
    void TearDown() override { testing::reset_ca_bundle_state(); }

    fs::path store(const std::string& pem) {
        fs::path p = dir.path() / "store.pem";
        write_file(p, pem);
        setenv("SSL_CERT_FILE", p.c_str(), 1);
        return p;
    }
};

TEST(PemLayout, LinesOf64AndNoEmptyLine) {
    // 48 bytes give exactly 64 Base64 characters: one full line, then END.
    std::string full = pem_block(std::string(48, '\x01'));
    std::string line;
    for (int i = 0; i < 16; ++i) line += "AQEB";
    EXPECT_EQ(full, "-----BEGIN CERTIFICATE-----\n" + line + "\n-----END CERTIFICATE-----\n");
    // 100 bytes: 136 characters, two full lines and one of 8 with padding.
    std::string partial = pem_block(std::string(100, '\xff'));
    std::vector<std::string> lines;
    std::stringstream s(partial);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[2].size(), 64u);
    EXPECT_EQ(lines[3], "/////w==");
    EXPECT_EQ(partial.back(), '\n');
}

TEST_F(BundleFixture, StoreFileExportedDeduplicatedReadableAndCurrent) {
    std::string expired = make_certificate("Expired", -7200, -3600);
    std::string future = make_certificate("Not yet", 3600, 7200);
    std::string not_a_cert = "this is no certificate";
    store(pem_block(a) + "some text between blocks\n" + pem_block(b) + pem_block(a) + pem_block(expired) +
          pem_block(future) + pem_block(not_a_cert) + "-----BEGIN CERTIFICATE-----\n@@@@ not base64 @@@@\n" +
          "-----END CERTIFICATE-----\n");
    LogCapture log;
    auto bundle = ensure_mpv_ca_bundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(*bundle, local / "mpv-cacerts.pem");
    EXPECT_EQ(read_file(*bundle), pem_block(a) + pem_block(b));
    EXPECT_TRUE(MPV_TLS_READY.load());
    EXPECT_EQ(log.matching("[mpv] system CA store: 1 read errors").size(), 1u) << log.text();
    EXPECT_EQ(log.matching("[mpv] system CA bundle exported: 2 certificates").size(), 1u) << log.text();
    // No temporary file is left behind.
    std::size_t entries = 0;
    for (auto& e : fs::directory_iterator(local)) entries += e.path().filename() != "mpv-cacerts.pem";
    EXPECT_EQ(entries, 0u);
}

TEST_F(BundleFixture, CertificateFolderIsReadFileByFile) {
    fs::path folder = dir.path() / "certs";
    write_file(folder / "1.pem", pem_block(a));
    write_file(folder / "2.pem", pem_block(b));
    write_file(folder / "3.pem", pem_block(a));  // a link of the same root, as in /etc/ssl/certs
    ScopedEnv env("SSL_CERT_DIR", folder.string());
    auto bundle = ensure_mpv_ca_bundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(read_file(*bundle), pem_block(a) + pem_block(b));
}

TEST_F(BundleFixture, AfterASuccessfulExportTheRunUsesTheCachedPath) {
    store(pem_block(a));
    auto first = ensure_mpv_ca_bundle();
    ASSERT_TRUE(first);
    // Neither the store nor the disk is looked at again.
    store("garbage");
    fs::remove(*first);
    MPV_TLS_READY.store(false);  // a cached answer leaves the flag alone
    auto again = ensure_mpv_ca_bundle();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_FALSE(fs::exists(*again));
    EXPECT_FALSE(MPV_TLS_READY.load());
}

TEST_F(BundleFixture, FailedExportReusesAWholeEarlierFileAndKeepsTrying) {
    struct Case {
        std::string name;
        std::string earlier;  // empty: no earlier file
        bool reused;
    };
    const Case cases[] = {
        {"whole, trailing blank lines", pem_block(b) + "\n\n  \n", true},
        {"cut inside a block", pem_block(b).substr(0, 100), false},
        {"no BEGIN line", "-----END CERTIFICATE-----\n", false},
        {"not UTF-8", pem_block(b).insert(30, "\xff"), false},
        {"missing", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_ca_bundle_state();
        fs::remove_all(local);
        if (!c.earlier.empty()) write_file(local / "mpv-cacerts.pem", c.earlier);
        store(pem_block("not a certificate") + pem_block(make_certificate("Expired", -7200, -3600)));
        LogCapture log;
        auto bundle = ensure_mpv_ca_bundle();
        EXPECT_EQ(log.matching("[mpv] system CA bundle: no usable certificate").size(), 1u) << log.text();
        EXPECT_EQ(bundle.has_value(), c.reused);
        EXPECT_EQ(MPV_TLS_READY.load(), c.reused);
        EXPECT_EQ(log.matching("[mpv] no CA bundle: HTTPS streams refused until the next player launch").size(),
                  c.reused ? 0u : 1u);
        EXPECT_EQ(mpv_tls_args(bundle).back(),
                  c.reused ? "--tls-ca-file=" + (local / "mpv-cacerts.pem").string() : "--tls-ca-file=/dev/null");
        if (!c.earlier.empty()) {
            EXPECT_EQ(read_file(local / "mpv-cacerts.pem"), c.earlier);  // never rewritten
        }
    }
    // Nothing was cached: with a usable store the next start exports.
    store(pem_block(a));
    auto bundle = ensure_mpv_ca_bundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(read_file(*bundle), pem_block(a));
    EXPECT_TRUE(MPV_TLS_READY.load());
}

TEST_F(BundleFixture, FolderThatCannotBeWrittenFailsTheExportCleanly) {
    // The local folder would sit below a regular file.
    write_file(dir.path() / "blocker", "x");
    ScopedEnv env("XDG_CACHE_HOME", (dir.path() / "blocker").string());
    store(pem_block(a));
    LogCapture log;
    auto bundle = ensure_mpv_ca_bundle();
    EXPECT_FALSE(bundle);
    EXPECT_FALSE(MPV_TLS_READY.load());
    EXPECT_EQ(log.matching("[mpv] system CA bundle export failed (not a directory)").size(), 1u) << log.text();
    EXPECT_EQ(log.matching("[mpv] no CA bundle").size(), 1u);
}

TEST_F(BundleFixture, NoDataFolderMeansNoBundle) {
    ScopedEnv cache_env2("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    store(pem_block(a));
    LogCapture log;
    EXPECT_FALSE(ensure_mpv_ca_bundle());
    EXPECT_FALSE(MPV_TLS_READY.load());
    EXPECT_EQ(log.matching("[mpv] system CA bundle: no data folder (").size(), 1u) << log.text();
}

TEST_F(BundleFixture, DebianStoreIsReadWithoutOverrides) {
    if (!fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "no system bundle";
    StoreCertificates store = read_system_certificates();
    EXPECT_GT(store.der.size(), 10u);
    EXPECT_TRUE(store.errors.empty());
}

}  // namespace
}  // namespace zoq::player
