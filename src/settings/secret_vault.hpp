// The credential vault: the page's secrets (provider credentials) kept in the
// desktop keyring through the Secret Service, never in the page's own
// storage. Only a closed family of entry names is accepted; every item
// carries the attributes service "zoqplayer" and user <entry name>. The text
// stored is never looked at, logged or kept beyond the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::settings {

inline constexpr std::string_view kVaultService = "zoqplayer";
inline constexpr std::string_view kVaultNameRefused = "Compte du coffre refusé";

// "iptv_credentials", "iptv_credentials_<uuid>" or "iptv_source_<uuid>_<uuid>",
// lower-case UUIDs, the whole text.
bool is_vault_entry_name(std::string_view name);

// An entry of service "zoqplayer"; creating it does not touch the store.
struct VaultEntry {
    std::string name;
};
Result<VaultEntry> open_vault_entry(std::string_view name);

// nothing when there is no such entry; an error text when the store could not
// be read (locked, unreachable, ...), so that a failure is never taken for
// "no secret".
Result<std::optional<std::string>> vault_read(const VaultEntry& entry);
Status vault_write(const VaultEntry& entry, std::string_view value);
// A missing entry counts as deleted.
Status vault_delete(const VaultEntry& entry);

// The bodies of zoq_secret_get, zoq_secret_set and zoq_secret_delete, listed
// in settings_commands().
Reply secret_get(Call& call);
Reply secret_set(Call& call);
Reply secret_delete(Call& call);

}  // namespace zoq::settings
