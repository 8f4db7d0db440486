// The credential vault end to end through zoq-harness on a real
// gnome-keyring-daemon: round trips, the entry-name family, the size limit,
// and failures that must never read as "no secret".
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "harness_client.hpp"
#include "keyring_session.hpp"

using nlohmann::json;
using zoq::test::Harness;
using zoq::test::KeyringSession;
using zoq::test::TempDir;

namespace {

// Both ids are in lower case, which the accepted names need. The refusal test derives its
// upper-case form from the first.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUuid2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class SecretVaultTest : public ::testing::Test {
protected:
    // The order of these members matters: h is initialised from dir and keyring, so they must be
    // declared before it, and they are destroyed after it.
    KeyringSession keyring;
    TempDir dir;
    // Held by pointer so that a test can replace the harness while keeping the same folder and
    // keyring.
    std::unique_ptr<Harness> h = std::make_unique<Harness>(dir.path(), keyring.env());

    zoq::test::HarnessReply get(const std::string& user) { return h->call("zoq_secret_get", {{"user", user}}); }
    zoq::test::HarnessReply set(const std::string& user, const std::string& value) {
        return h->call("zoq_secret_set", {{"user", user}, {"value", value}});
    }
    zoq::test::HarnessReply del(const std::string& user) { return h->call("zoq_secret_delete", {{"user", user}}); }
};

TEST_F(SecretVaultTest, RoundTripReplaceAndDelete) {
    // One name for each accepted form: the bare name, the name with one UUID, the source with two
    // UUIDs and the key with one.
    const std::string names[] = {"iptv_credentials", "iptv_credentials_" + kUuid, "iptv_source_" + kUuid + "_" + kUuid2,
                                 "tmdb_personal_key_" + kUuid};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto missing = get(name);
        ASSERT_TRUE(missing.ok) << missing.error;
        EXPECT_TRUE(missing.value.is_null());
        EXPECT_TRUE(del(name).ok);  // nothing to delete is not an error

        // The text looks like JSON but must come back as the same string, not as an object. Its
        // accented letters and emoji check that the encoding survives the round trip.
        const std::string value = "{\"password\":\"pâss wörd 🔑\",\"n\":1}";
        ASSERT_TRUE(set(name, value).ok);
        EXPECT_EQ(get(name).value, value);
        // A second set must replace the entry. If it added another one, the single delete below
        // would leave a value behind and the last get would not be null.
        ASSERT_TRUE(set(name, "second").ok);
        EXPECT_EQ(get(name).value, "second");
        ASSERT_TRUE(del(name).ok);
        EXPECT_TRUE(get(name).value.is_null());
    }
    h->finish();
    EXPECT_EQ(h->stderr_text().find("pâss"), std::string::npos);
    EXPECT_EQ(h->stderr_text().find("second"), std::string::npos);
}

TEST_F(SecretVaultTest, NamesOutsideTheFamilyAreRefusedByEveryCommand) {
    std::string upper = kUuid;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Apart from "other", these are near misses of accepted names: wrong case, an empty suffix,
    // stray white space, braces, or a missing UUID.
    const std::string refused[] = {"iptv_credentials_" + upper, "iptv_credentials_", "iptv_credentials\n",
                                   " iptv_credentials", "iptv_source_" + kUuid, "iptv_credentials_{" + kUuid + "}",
                                   "other", "tmdb_personal_key", "tmdb_personal_key_" + upper};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        for (auto r : {get(name), set(name, "x"), del(name)}) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, "Compte du coffre refusé");
        }
    }
}

TEST_F(SecretVaultTest, ValueLimitIsCountedInUtf16Units) {
    const std::string name = "iptv_credentials";
    ASSERT_TRUE(set(name, "old").ok);
    // 1279 ASCII units plus one emoji (two units) is one unit too many.
    std::string over = std::string(1279, 'a') + "🔑";
    // 1279 + 2 = 1281 units, which is 2562 bytes in UTF-16 and so over 2560. The exact value below
    // has 1278 + 2 = 1280 units, or 2560 bytes, and is accepted.
    auto r = set(name, over);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    // A refused set must leave the earlier value in place.
    EXPECT_EQ(get(name).value, "old");
    std::string exact = std::string(1278, 'b') + "🔑";
    ASSERT_TRUE(set(name, exact).ok);
    EXPECT_EQ(get(name).value, exact);
}

TEST_F(SecretVaultTest, LockedKeyringIsAnErrorNotAMissingSecret) {
    ASSERT_TRUE(set("iptv_credentials", "kept").ok);
    // Lock every collection from this process, on the test's bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1);
    GError* error = nullptr;
    // The flag loads the collections before the call returns; without it the list below could be
    // NULL.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    ASSERT_TRUE(collections);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    ASSERT_FALSE(error) << error->message;
    // The caller owns both the list and a reference to each collection in it, so both are released
    // here.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    // The entry still exists, so a null value here would wrongly tell the caller that no secret
    // was stored.
    auto r = get("iptv_credentials");
    EXPECT_FALSE(r.ok) << r.value;
    EXPECT_EQ(r.error, "Platform secure storage failure: the keyring is locked");
}

TEST_F(SecretVaultTest, StoppedServiceGivesTheAccessText) {
    ASSERT_TRUE(set("iptv_credentials", "kept").ok);
    h->finish();
    keyring.stop_keyring();
    // The new harness is built before the assignment destroys the old one, which is why the old
    // one was finished first. The new one meets a keyring that has already stopped.
    h = std::make_unique<Harness>(dir.path(), keyring.env());
    for (auto r : {get("iptv_credentials"), set("iptv_credentials", "x"), del("iptv_credentials")}) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("Couldn't access platform secure storage: ", 0), 0u) << r.error;
    }
}

}  // namespace
