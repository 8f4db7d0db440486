// Provider values inside error texts: decode, redact, cut, quote. Calls the
// credential redactor and the JSON helpers of core.
#include "xtream_json/quoted_values.hpp"

#include "core/json_text.hpp"
#include "core/redact.hpp"

namespace zoq::xtream_json {
namespace {

// The first `limit` characters of a UTF-8 text (never half a character).
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace

std::string quote_provider_text(std::string_view text) {
    const std::string redacted = core::redact_url_credentials(text);
    std::string_view shown = first_characters(redacted, kQuotedValueLimit);
    std::string out;
    if (shown.size() == redacted.size()) {
        core::append_json_string(out, shown);
    } else {
        core::append_json_string(out, std::string(shown) + "\u2026");
    }
    return out;
}

std::string quote_provider_json_string(std::string_view token) {
    Json decoded = Json::parse(token, nullptr, false);
    if (decoded.is_string()) return quote_provider_text(decoded.get_ref<const std::string&>());
    // Not a JSON string after all: shown as text, never as it stands.
    return quote_provider_text(token);
}

}  // namespace zoq::xtream_json
