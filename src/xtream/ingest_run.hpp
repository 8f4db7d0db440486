// Xtream catalogue ingestion: the command ingest_catalog and its run (the six
// lists downloaded at once, written in one guarded transaction, saved
// positions relinked), the panel address helpers, and the command table of
// the subsystem (with the raw provider fetches iptv_fetch / iptv_fetch_public).
#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "catalog/ingest_report.hpp"

namespace zoq::xtream {

struct IngestArgs {
    std::string host;
    std::string username;
    std::string password;
    std::string db_name;
    std::string dns_provider;
};

Result<catalog::IngestReport> run_catalog_ingest(core::App& app, const IngestArgs& args);

// application/x-www-form-urlencoded bytes: letters, digits and *-._ kept,
// space as "+", every other byte as %XX (upper case).
std::string form_urlencode(std::string_view text);

// host without trailing "/" + "/player_api.php?username=...&password=..."
std::string panel_base_url(std::string_view host, std::string_view username, std::string_view password);

// ingest_catalog, iptv_fetch, iptv_fetch_public.
const CommandTable& xtream_commands();

}  // namespace zoq::xtream
