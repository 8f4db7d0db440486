// The player gate's allow-lists as tables: one row per start option with its
// value rule, one row per command with its accepted argument shapes.
#include "player/allow_lists.hpp"

#include "player/ca_bundle.hpp"
#include "unicode/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace zoq::player {
namespace {

// Decides what a page may ask of the player by matching each request against fixed tables, so
// anything without a matching row is refused. Start options go through option_allowed, which
// splits key from value and runs the row's value rule; commands go through validate_mpv_command,
// which checks the argument count and then one rule per position. Both build on small text parsers
// that work over the whole input and reject leftovers. The tables are constant, so the checks
// share no changing state, and refusals carry only a shortened name.
constexpr std::string_view kOptionRefused = "mpv option not allowed: ";
constexpr std::string_view kPropertyRefused = "mpv property not allowed: ";
constexpr std::string_view kCommandRefused = "mpv command not allowed: ";

// ---- UTF-8 ----

// Decodes the code point at `at` and advances; nothing for a bad sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(at);
    // The lead byte's high bits give the number of continuation bytes; a stray continuation byte
    // or 0xF8 and above gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || at + extra >= s.size()) return std::nullopt;
    // Keeps only the payload bits of the lead byte. For C3 A9 the mask is 0x1F, leaving 3; the
    // loop then gives (3 << 6) | 0x29 = 0xE9.
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        unsigned char c = byte(at + i);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by `extra`. It refuses overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 a two-byte sequence must reach.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    at += extra + 1;
    return cp;
}

// ---- start options ----

// An optional "+" and one or more decimal digits, within 32 bits.
std::optional<std::uint32_t> whole_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Testing after every digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap however long the text is. "4294967296" stops here.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Both bounds are inclusive, and text that whole_number refuses is out of range.
bool in_range(std::string_view s, std::uint32_t lo, std::uint32_t hi) {
    auto n = whole_number(s);
    return n && *n >= lo && *n <= hi;
}

// The suffix is required and case-sensitive: "64MiB" is tested as 64, while "64" and "64mib" fail.
// A bare "MiB" leaves an empty number, which whole_number refuses.
bool mebibytes_in_range(std::string_view s, std::uint32_t lo, std::uint32_t hi) {
    constexpr std::string_view kSuffix = "MiB";
    if (s.size() < kSuffix.size() || s.substr(s.size() - kSuffix.size()) != kSuffix) return false;
    return in_range(s.substr(0, s.size() - kSuffix.size()), lo, hi);
}

bool user_agent_ok(std::string_view s) {
    // The limit counts bytes, not characters, and an empty text passes.
    if (s.size() > 300) return false;
    for (std::size_t at = 0; at < s.size();) {
        auto cp = next_code_point(s, at);
        // Refuses malformed UTF-8, the control characters below 0x20, DEL and the range 0x80 to
        // 0x9F. Line breaks are among them, so the value cannot start a new header line.
        if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    }
    return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> values) {
    return std::find(values.begin(), values.end(), s) != values.end();
}

// One start option. `key` is the name without the leading dashes, and `accepts` sees the text
// after the first "=", which may be empty.
struct OptionRow {
    std::string_view key;
    bool value_optional;  // the option may be written without "="
    bool (*accepts)(std::string_view value);
};

// Values are compared as whole texts, so a list such as "gpu-next,gpu" passes only in exactly that
// spelling and order. A new option needs a row here, with a rule strict enough for every value it
// lets through.
const OptionRow kOptionRows[] = {
    {"vo", false, [](std::string_view v) { return one_of(v, {"gpu-next", "gpu-next,gpu"}); }},
    {"ytdl", false, [](std::string_view v) { return v == "no"; }},
    {"hwdec", false, [](std::string_view v) { return one_of(v, {"no", "auto-safe"}); }},
    {"cache", false, [](std::string_view v) { return one_of(v, {"yes", "no"}); }},
    {"keep-open", false, [](std::string_view v) { return one_of(v, {"yes", "no"}); }},
    {"user-agent", false, user_agent_ok},
    {"force-window", true, [](std::string_view v) { return v == "yes"; }},
    {"stream-lavf-o", false, [](std::string_view v) { return v == "multiple_requests=0"; }},
    {"network-timeout", false, [](std::string_view v) { return in_range(v, 1, 120); }},
    {"demuxer-max-bytes", false, [](std::string_view v) { return mebibytes_in_range(v, 1, 512); }},
    {"demuxer-max-back-bytes", false, [](std::string_view v) { return mebibytes_in_range(v, 1, 512); }},
};

bool option_allowed(std::string_view option) {
    if (option.size() < 2 || option.substr(0, 2) != "--") return false;
    std::string_view rest = option.substr(2);
    // Only the first "=" separates key from value. "--stream-lavf-o=multiple_requests=0" gives the
    // key "stream-lavf-o" and the value "multiple_requests=0". Without "=", substr takes the whole
    // rest as the key.
    std::size_t eq = rest.find('=');
    std::string_view key = rest.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = rest.substr(eq + 1);
    for (const OptionRow& row : kOptionRows) {
        if (row.key != key) continue;
        // A missing value differs from an empty one: "--force-window" is accepted, but
        // "--force-window=" reaches the rule with an empty text and fails.
        if (!value) return row.value_optional;
        return row.accepts(*value);
    }
    return false;
}

// ---- commands ----

constexpr std::string_view kSeekFlags[] = {"relative", "absolute", "absolute-percent", "relative-percent",
                                           "exact", "keyframes"};
constexpr std::string_view kStreamSchemes[] = {"http", "https", "rtmp", "rtmps", "rtsp", "rtsps"};

bool is_text_of(const Json& v, std::initializer_list<std::string_view> values) {
    return v.is_string() && one_of(v.get_ref<const std::string&>(), values);
}

// The closed list applies to "cycle" and "set_property", which change the player; reading uses the
// wider rule of is_readable_property.
bool is_player_property(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return std::find(std::begin(PLAYER_PROPERTIES), std::end(PLAYER_PROPERTIES), s) != std::end(PLAYER_PROPERTIES);
}

bool is_seek_flags(const Json& v) { return v.is_string() && !has_disallowed_seek_flag(v.get_ref<const std::string&>()); }
bool is_stream_address(const Json& v) { return v.is_string() && is_allowed_stream_url(v.get_ref<const std::string&>()); }
// Any well-formed property name may be read, not just those in PLAYER_PROPERTIES.
bool is_readable_property(const Json& v) {
    return v.is_string() && is_valid_property_name(v.get_ref<const std::string&>());
}
// Null, arrays and objects are refused; the value is not matched against the property it is meant
// for.
bool is_settable_value(const Json& v) { return v.is_boolean() || v.is_number() || v.is_string(); }

using ArgRule = bool (*)(const Json&);

// One command: its argument rules; the first `required` are needed, the rest optional.
struct CommandRow {
    std::string_view name;
    std::size_t required;
    std::vector<ArgRule> rules;
};

const std::vector<CommandRow>& command_rows() {
    // Built once on first use; C++ makes that initialisation thread-safe, and later calls read the
    // same constant table.
    static const std::vector<CommandRow> rows = {
        {"stop", 0, {}},
        {"seek", 1, {is_seek_position, is_seek_flags}},
        {"cycle", 1, {is_player_property, [](const Json& v) { return is_text_of(v, {"up", "down"}); }}},
        {"loadfile", 1, {is_stream_address, [](const Json& v) { return is_text_of(v, {"replace", "append", "append-play"}); }}},
        {"get_property", 1, {is_readable_property}},
        {"set_property", 2, {is_player_property, is_settable_value}},
    };
    return rows;
}

// A finite decimal number: optional sign, digits with an optional point (or
// a point with digits after it), optional exponent. No hexadecimal, no
// separators, no infinity or not-a-number.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    // Advances `i` past a run of digits and returns its length, so a caller can tell an empty run
    // from a present one.
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t whole = digits(), fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    // Needs a digit on at least one side of the point: "5." and ".5" pass, "." and "+" do not.
    if (whole + fraction == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Leftover text, such as the "x10" of "0x10", makes the whole text fail.
    if (i != s.size()) return false;
    // strtod needs a terminated string, which a view does not promise. The grammar is already
    // settled, so the call only finds overflow: "1e999" becomes infinity and is refused.
    std::string copy(s);
    double d = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(d);
}

}  // namespace

// Used for every refusal, so the text after "=" does not appear in the error message. A text
// without "=" is treated as all name.
std::string option_name_for_message(std::string_view text) {
    std::string_view name = text.substr(0, text.find('='));
    std::size_t chars = 0, at = 0;
    while (at < name.size()) {
        if (chars == 40) break;
        auto lead = static_cast<unsigned char>(name[at]);
        ++at;
        ++chars;
        // Takes the continuation bytes along with their lead byte, so the cut after 40 characters
        // does not split one. Those bytes do not add to `chars`.
        if (lead >= 0xC0)
            while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(name.substr(0, at));
}

// Stops at the first refused option; an empty list succeeds.
Status validate_mpv_args(const std::vector<std::string>& args) {
    for (const std::string& option : args)
        if (!option_allowed(option)) return fail(std::string(kOptionRefused) + option_name_for_message(option));
    return {};
}

bool is_valid_property_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
    });
}

Status validate_observed_properties(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (!is_valid_property_name(name)) return fail(std::string(kPropertyRefused) + option_name_for_message(name));
    return {};
}

std::vector<std::string> append_enforced_mpv_args(std::vector<std::string> args,
                                                  const std::optional<std::filesystem::path>& bundle_path) {
    // These go after the caller's arguments because mpv lets the last setting of a repeated option
    // win. Keep them, and the TLS options below, at the end.
    for (const char* option : {"--ytdl=no", "--load-scripts=no", "--load-unsafe-playlists=no", "--config=no"})
        args.emplace_back(option);
    for (std::string& option : mpv_tls_args(bundle_path)) args.push_back(std::move(option));
    return args;
}

// Out-of-range values are moved to the nearest bound rather than refused: 0 becomes 500 and 60000
// becomes 10000.
std::uint64_t clamp_ipc_timeout(std::uint64_t ms) { return std::clamp<std::uint64_t>(ms, 500, 10000); }

bool is_allowed_stream_url(std::string_view url) {
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep + 3 >= url.size()) return false;
    std::string scheme(url.substr(0, sep));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(kStreamSchemes), std::end(kStreamSchemes), scheme) != std::end(kStreamSchemes);
}

// "absolute+exact" yields two known pieces and returns false. "absolute+" ends in an empty piece
// and returns true, as does an empty text.
bool has_disallowed_seek_flag(std::string_view flags) {
    for (;;) {
        std::size_t plus = flags.find('+');
        std::string_view piece = flags.substr(0, plus);
        if (std::find(std::begin(kSeekFlags), std::end(kSeekFlags), piece) == std::end(kSeekFlags)) return true;
        if (plus == std::string_view::npos) return false;
        flags.remove_prefix(plus + 1);
    }
}

// Surrounding white space is tolerated in text form only for the test; validate_mpv_command
// forwards the original value.
bool is_seek_position(const Json& value) {
    if (value.is_number()) return std::isfinite(value.get<double>());
    if (!value.is_string()) return false;
    return is_decimal_number(unicode::trim_unicode_space(value.get_ref<const std::string&>()));
}

Result<Json> validate_mpv_command(std::string_view name, const Json& args) {
    auto refused = [&] { return fail(std::string(kCommandRefused) + option_name_for_message(name)); };
    if (!args.is_array()) return refused();
    for (const CommandRow& row : command_rows()) {
        if (row.name != name) continue;
        // This count check must come before the loop, which indexes `rules` by argument position.
        if (args.size() < row.required || args.size() > row.rules.size()) return refused();
        for (std::size_t i = 0; i < args.size(); ++i)
            if (!row.rules[i](args[i])) return refused();
        // The result is the name followed by the arguments unchanged: "seek" with [10, "relative"]
        // gives ["seek", 10, "relative"]. It is built only after every argument has passed.
        Json command = Json::array({std::string(name)});
        for (const Json& a : args) command.push_back(a);
        return command;
    }
    return refused();
}

VideoMargins bound_margins(std::optional<double> left, std::optional<double> right, std::optional<double> top,
                           std::optional<double> bottom) {
    auto bound = [](std::optional<double> v) -> std::optional<double> {
        // Non-finite values are dropped before min and max, whose comparisons give no useful order
        // for NaN. Of the finite ones, -0.2 becomes 0 and 1.5 becomes 0.9.
        if (!v || !std::isfinite(*v)) return std::nullopt;
        return std::min(std::max(0.0, *v), 0.9);
    };
    return {bound(left), bound(right), bound(top), bound(bottom)};
}

}  // namespace zoq::player
