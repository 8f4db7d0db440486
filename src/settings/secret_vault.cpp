// Vault entries on libsecret's synchronous calls, run on the command's task
// thread (never the main thread). Writes no log lines: nothing here may ever
// carry a secret.
#include "settings/secret_vault.hpp"

#include <libsecret/secret.h>

#include <re2/re2.h>

#include "storage/db_files.hpp"

namespace zoq::settings {
namespace {

// Reads, stores and deletes secrets in the desktop keyring under a fixed service attribute and a
// checked entry name. Each command body passes the page's name through open_vault_entry, hands the
// resulting VaultEntry to vault_read, vault_write or vault_delete, and turns the outcome into a
// reply. Those three do not check the name again, so an entry should come from open_vault_entry
// alone. They share one schema and the same two attributes, which is how a stored secret is found
// again.
constexpr std::size_t kMaxUtf16Units = 1280;  // 2560 bytes of UTF-16, the store's limit

// With SECRET_SCHEMA_NONE the schema's name takes part in matching, so changing it would make
// items already stored unfindable. The null name ends the attribute list.
const SecretSchema* vault_schema() {
    static const SecretSchema schema = {
        "app.zoqplayer.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Compiled on first use and then shared. "iptv_credentials" passes alone or with "_" and a UUID,
// but not with a bare trailing "_"; the source form needs two UUIDs and the personal key form one.
const RE2& vault_entry_name_regex() {
    static const RE2 re([] {
        const std::string u(storage::UUID_PATTERN);
        return "^(?:iptv_credentials(?:_" + u + ")?|iptv_source_" + u + "_" + u + "|tmdb_personal_key_" + u + ")$";
    }());
    return re;
}

// The length of a valid UTF-8 text in UTF-16 code units.
std::size_t utf16_units(std::string_view text) {
    // Counts lead bytes only: "é" (C3 A9) is one unit, and an emoji starting with F0 is two.
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
    }
    return units;
}

// No Secret Service on the bus (or no bus at all) is "cannot access"; every
// other failure of the store is a "failure".
std::string store_error_text(const GError* error) {
    // Any D-Bus or I/O error counts as unreachable, but of libsecret's own errors only the
    // protocol one does. The error must not be null and stays the caller's to free.
    const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                             g_error_matches(error, SECRET_ERROR, SECRET_ERROR_PROTOCOL);
    return std::string(unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
           error->message;
}

}  // namespace

Reply secret_get(Call& call) {
    auto entry = open_vault_entry(call.text("user"));
    if (!entry) return entry.err();
    auto read = vault_read(*entry);
    if (!read) return read.err();
    // Null means that no entry exists; a stored empty secret comes back as an empty string
    // instead.
    if (!*read) return Json(nullptr);
    return Json(std::move(**read));
}

Reply secret_set(Call& call) {
    auto entry = open_vault_entry(call.text("user"));
    if (!entry) return entry.err();
    if (Status st = vault_write(*entry, call.text("value")); !st) return st.err();
    return Json(nullptr);
}

Reply secret_delete(Call& call) {
    auto entry = open_vault_entry(call.text("user"));
    if (!entry) return entry.err();
    if (Status st = vault_delete(*entry); !st) return st.err();
    return Json(nullptr);
}

bool is_vault_entry_name(std::string_view name) {
    // The length is passed along because a string_view need not end in a null byte.
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), vault_entry_name_regex());
}

Result<VaultEntry> open_vault_entry(std::string_view name) {
    if (!is_vault_entry_name(name)) return fail(std::string(kVaultNameRefused));
    return VaultEntry{std::string(name)};
}

Result<std::optional<std::string>> vault_read(const VaultEntry& entry) {
    // The search includes locked items: a plain lookup skips them and would
    // report a locked keyring as "no secret".
    GError* error = nullptr;
    // The message belongs to the error, so the text is built before the error is freed.
    auto failed = [&]() -> Result<std::optional<std::string>> {
        std::string text = store_error_text(error);
        g_error_free(error);
        return fail(std::move(text));
    };
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) return failed();
    GHashTable* attributes = secret_attributes_build(vault_schema(), "service", kVaultService.data(), "user",
                                                     entry.name.c_str(), nullptr);
    // SECRET_SEARCH_LOAD_SECRETS fetches the values with the items. No unlock flag is given, so
    // locked items come back still locked and are told apart below.
    GList* items = secret_service_search_sync(
        service, vault_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    // Both are released before the error test, so the failure path leaks neither.
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (error) return failed();
    Result<std::optional<std::string>> out = std::optional<std::string>{};
    // An empty list leaves out as an empty optional, the "no such entry" answer; otherwise the
    // first item is used.
    if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        SecretValue* secret = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        if (!secret) {
            out = fail("Platform secure storage failure: the keyring is locked");
        } else {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            // Copied by length, and before the unref, because the bytes belong to the secret
            // value.
            out = std::optional<std::string>{std::string(bytes, length)};
            secret_value_unref(secret);
        }
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

Status vault_write(const VaultEntry& entry, std::string_view value) {
    // Exactly 1280 units pass: 1280 ASCII letters or 640 emoji. A longer value is refused before
    // the keyring is contacted.
    if (utf16_units(value) > kMaxUtf16Units)
        return fail("Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    const std::string text(value);
    // The label is the item's display name, such as "iptv_credentials.zoqplayer"; lookups go by
    // the attributes.
    const std::string label = entry.name + "." + std::string(kVaultService);
    GError* error = nullptr;
    // An item with the same attributes is replaced, so writing an entry again updates it.
    gboolean stored = secret_password_store_sync(vault_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                 nullptr, &error, "service", kVaultService.data(), "user",
                                                 entry.name.c_str(), nullptr);
    if (error) {
        std::string message = store_error_text(error);
        g_error_free(error);
        return fail(std::move(message));
    }
    if (!stored) return fail("Platform secure storage failure: the secret was not stored");
    return {};
}

Status vault_delete(const VaultEntry& entry) {
    GError* error = nullptr;
    // The returned flag is not used: false without an error only says that nothing matched.
    secret_password_clear_sync(vault_schema(), nullptr, &error, "service", kVaultService.data(), "user",
                               entry.name.c_str(), nullptr);
    if (error) {
        std::string message = store_error_text(error);
        g_error_free(error);
        return fail(std::move(message));
    }
    return {};  // removed, or there was nothing to remove
}

}  // namespace zoq::settings
