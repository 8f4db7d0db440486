// The capability of the window "main": which command keys (application
// commands by bare name, plug-in commands as "plugin:NAME|CMD") local pages
// of which windows may invoke, and the opener's URL scope. Built from the
// compiled-in config/capability-main.json on first use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"

namespace zoq::backend {

// Where a page call comes from, as the shell (or the harness) saw it.
struct CallSite {
    std::string window_label;  // label of the calling window
    bool local_origin;         // top frame of the app's own origin
};

// The entry for one page call: the capability check for the calling window
// and origin ("Command NAME not allowed by ACL"), then route_invocation.
void invoke_from_page(core::Invocation invocation, const CallSite& site);

}  // namespace zoq::backend

namespace zoq::backend::capability {

// True when a grant of this key matches the calling window label and the call
// comes from a local page (the app's own origin, top frame).
bool allows(std::string_view key, std::string_view window_label, bool local_origin);

// Number of granted command keys.
std::size_t granted_count();

// The opener's global scope: true when the URL matches an allowed pattern.
bool opener_url_allowed(std::string_view url);

}  // namespace zoq::backend::capability
