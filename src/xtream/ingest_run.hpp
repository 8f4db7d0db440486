// Xtream catalogue ingestion: the command ingest_catalog and its run (the six
// lists downloaded at once, written in one guarded transaction, saved
// positions relinked), the panel address helpers, and the command table of
// the subsystem (with the raw provider fetches iptv_fetch / iptv_fetch_public).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "catalog/ingest_report.hpp"

namespace zoq::xtream {

// The panel's login and the catalogue database a run writes: what
// ingest_catalog and refresh_catalog both take.
struct PanelArgs {
    std::string host;
    std::string username;
    std::string password;
    std::string db_name;
    std::string dns_provider;
};

// The argument rows of a command on a panel's catalogue: `before`, the panel's
// (host, username, password, dbName, dnsProvider), then `after`, checked in
// that order.
std::vector<core::ArgSpec> panel_command_args(std::initializer_list<core::ArgSpec> before = {},
                                              std::initializer_list<core::ArgSpec> after = {});
// The panel's arguments of a call checked against those rows.
PanelArgs panel_args(const Call& call);

Result<catalog::IngestReport> run_catalog_ingest(core::App& app, const PanelArgs& args);

// application/x-www-form-urlencoded bytes: letters, digits and *-._ kept,
// space as "+", every other byte as %XX (upper case).
std::string form_urlencode(std::string_view text);

// host without trailing "/" + "/player_api.php?username=...&password=..."
std::string panel_base_url(std::string_view host, std::string_view username, std::string_view password);

// ingest_catalog, iptv_fetch, iptv_fetch_public.
const CommandTable& xtream_commands();

}  // namespace zoq::xtream
