// Resolves the compiled-in capability data into a lookup table, and gates
// every page call on it before the dispatcher routes it.
#include "backend/capability.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace zoq::backend {
extern const char* const kCapabilityMainJson;  // generated from config/capability-main.json
}

namespace zoq::backend::capability {
namespace {

struct Resolved {
    std::unordered_set<std::string> commands;
    std::vector<std::string> windows;
    std::vector<std::string> opener_allow;  // glob patterns with a trailing '*'
};

const Resolved& resolved() {
    static const Resolved r = [] {
        Resolved out;
        auto j = nlohmann::json::parse(kCapabilityMainJson);
        for (const auto& c : j.at("commands")) out.commands.insert(c.get<std::string>());
        for (const auto& w : j.at("windows")) out.windows.push_back(w.get<std::string>());
        for (const auto& a : j.at("scopes").at("opener").at("allow"))
            out.opener_allow.push_back(a.at("url").get<std::string>());
        return out;
    }();
    return r;
}

// Patterns are literal text with '*' matching any run of characters.
bool glob(std::string_view pat, std::string_view s) {
    if (pat.empty()) return s.empty();
    if (pat.front() == '*') {
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (glob(pat.substr(1), s.substr(i))) return true;
        return false;
    }
    return !s.empty() && pat.front() == s.front() && glob(pat.substr(1), s.substr(1));
}

}  // namespace

bool allows(std::string_view key, std::string_view window_label, bool local_origin) {
    if (!local_origin) return false;
    const Resolved& r = resolved();
    if (!r.commands.count(std::string(key))) return false;
    for (const auto& w : r.windows)
        if (glob(w, window_label)) return true;
    return false;
}

std::size_t granted_count() { return resolved().commands.size(); }

bool opener_url_allowed(std::string_view url) {
    for (const auto& p : resolved().opener_allow)
        if (glob(p, url)) return true;
    return false;
}

}  // namespace zoq::backend::capability

namespace zoq::backend {

void invoke_from_page(core::Invocation inv, const CallSite& site) {
    if (!capability::allows(inv.name, site.window_label, site.local_origin)) {
        inv.respond(fail(core::not_allowed_text(inv.name)));
        return;
    }
    core::route_invocation(std::move(inv));
}

}  // namespace zoq::backend
