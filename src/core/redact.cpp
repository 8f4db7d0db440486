// The message sanitiser and the URL redactor: a fixed list of patterns,
// compiled once on first use and shared by all threads, applied with
// leftmost-first, left-to-right, non-overlapping replacement. The user part
// of an address and the values of secret query keys are masked by a scan
// instead: what they may hold when not percent-encoded (white space, "#",
// "@", quotes) cannot be told from the text around them, so they run to the
// next "&" (a value) or the last "@" (a user part). Calls RE2.
//
// The patterns are written with Unicode-aware \d, \s and \b (any decimal
// digit, any white space, a Unicode word boundary). RE2's own escapes are
// ASCII-only, so \d and \s are expanded into Unicode classes when a pattern is
// compiled, and the one trailing \b is matched as "end of text or a non-word
// character" whose character is left outside the match (RE2 has no look-ahead).
#include "core/redact.hpp"

#include "core/text.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zoq::core {
namespace {

// Unicode White_Space.
constexpr std::string_view kSpaceSet =
    "\\x{9}-\\x{D} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
// Unicode word characters: Alphabetic (letters, letter numbers and the
// Other_Alphabetic marks and symbols), marks, decimal digits, connector
// punctuation and the two join controls.
constexpr std::string_view kWordSet =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

// Rewrites \d and \s of a pattern into their Unicode sets, inside and outside
// brackets; every other character and escape passes through.
std::string unicode_classes(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char e = pattern[++i];
            if (e == 'd') {
                out += "\\p{Nd}";
            } else if (e == 's') {
                if (in_class) {
                    out += kSpaceSet;
                } else {
                    out += '[';
                    out += kSpaceSet;
                    out += ']';
                }
            } else {
                out += '\\';
                out += e;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

// One piece of a replacement: literal text, or the text of a group.
struct RewritePart {
    std::string literal;
    int group = -1;
};

// "$1", "${1}" and "$$" as in the pattern list; everything else is literal.
std::vector<RewritePart> parse_rewrite(std::string_view rewrite) {
    std::vector<RewritePart> parts;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) parts.push_back({std::move(literal), -1});
        literal.clear();
    };
    for (std::size_t i = 0; i < rewrite.size(); ++i) {
        if (rewrite[i] != '$' || i + 1 == rewrite.size()) {
            literal += rewrite[i];
            continue;
        }
        if (rewrite[i + 1] == '$') {
            literal += '$';
            ++i;
            continue;
        }
        std::size_t start = i + 1;
        bool braced = rewrite[start] == '{';
        if (braced) ++start;
        std::size_t end = start;
        while (end < rewrite.size() && rewrite[end] >= '0' && rewrite[end] <= '9') ++end;
        if (end == start || (braced && (end == rewrite.size() || rewrite[end] != '}'))) {
            literal += '$';
            continue;
        }
        flush();
        parts.push_back({{}, std::atoi(std::string(rewrite.substr(start, end - start)).c_str())});
        i = braced ? end : end - 1;
    }
    flush();
    return parts;
}

struct RuleText {
    std::string_view name;
    std::string_view pattern;
    std::string_view replacement;
    // When not 0: the pattern ends with \b right after this group, and the
    // match ends there.
    int boundary_after_group = 0;
};

class Rule {
public:
    explicit Rule(const RuleText& text)
        : rewrite_(parse_rewrite(text.replacement)), boundary_group_(text.boundary_after_group) {
        std::string pattern = unicode_classes(text.pattern);
        if (boundary_group_ != 0) {
            pattern += "(?:$|[^";
            pattern += kWordSet;
            pattern += "])";
        }
        RE2::Options options;
        options.set_log_errors(false);
        options.set_max_mem(64 << 20);
        re_ = std::make_unique<RE2>(pattern, options);
        if (!re_->ok()) {
            std::fprintf(stderr, "pattern %.*s does not compile: %s\n",
                         static_cast<int>(text.name.size()), text.name.data(),
                         re_->error().c_str());
            std::abort();
        }
        groups_ = re_->NumberOfCapturingGroups() + 1;
    }

    std::string replace_all(std::string_view text) const {
        std::vector<re2::StringPiece> m(groups_);
        re2::StringPiece subject(text.data(), text.size());
        std::string out;
        std::size_t copied = 0;
        std::size_t search = 0;
        while (search <= text.size() &&
               re_->Match(subject, search, text.size(), RE2::UNANCHORED, m.data(), groups_)) {
            std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
            std::size_t end = start + m[0].size();
            if (boundary_group_ != 0) {
                const auto& g = m[boundary_group_];
                end = static_cast<std::size_t>(g.data() - text.data()) + g.size();
            }
            out.append(text.substr(copied, start - copied));
            for (const auto& part : rewrite_) {
                if (part.group < 0) {
                    out += part.literal;
                } else if (part.group < groups_ && m[part.group].data() != nullptr) {
                    out.append(m[part.group].data(), m[part.group].size());
                }
            }
            copied = end;
            if (end > start) {
                search = end;
                continue;
            }
            // An empty match: keep the next character and search after it.
            if (end >= text.size()) break;
            std::size_t step = 1;
            while (end + step < text.size() &&
                   (static_cast<unsigned char>(text[end + step]) & 0xC0) == 0x80)
                ++step;
            out.append(text.substr(end, step));
            copied = search = end + step;
        }
        out.append(text.substr(copied));
        return out;
    }

private:
    std::unique_ptr<RE2> re_;
    std::vector<RewritePart> rewrite_;
    int boundary_group_;
    int groups_ = 1;
};

constexpr RuleText kPathRule = {
    "PATH_PATTERN", R"([A-Za-z]:\\(?:[^\s\\]+\\)+|/(?:[^\s/]+/){2,})", "[\u2026]/"};

// The redactor's replacements, applied in this order, each to the result of
// the one before; the query values and user parts are masked after the
// first four (kMaskStep).
constexpr RuleText kRedactRules[] = {
    {"STREAM_PATH_PATTERN", R"((?i)/(live|movie|series|timeshift|hls|play)/[^/\s]+/[^/\s]+/)",
     "/$1/***/***/"},
    {"ENCODED_STREAM_PATH_PATTERN",
     R"((?i)(%2F(?:live|movie|series|timeshift|hls|play)%2F)(?:[^%/\s&]|%(?:[013-9A-F][0-9A-F]|2[0-9A-E]))+%2F(?:[^%/\s&]|%(?:[013-9A-F][0-9A-F]|2[0-9A-E]))+%2F)",
     "${1}***%2F***%2F"},
    // Written with a trailing \b after group 2.
    {"PORT_STREAM_URL_PATTERN",
     R"((://[^/\s:@]+:\d+)/[^/\s?#]+/[^/\s?#]+/(\d+(?:\.[A-Za-z0-9]{1,8})?))",
     "$1/***/***/$2", 2},
    {"STREAM_URL_PATTERN",
     R"((://[^/\s:@]+)/(?:[^/\s?#\d][^/\s?#]*|\d[^/\s?#]+)/[^/\s?#]+/(\d+(?:\.[A-Za-z0-9]{1,8})?)(\.?(?:$|[^A-Za-z0-9_.~%/-])|/(?:$|\s)))",
     "$1/***/***/$2$3"},
    {"ENCODED_QUERY_SECRET_PATTERN",
     R"((?i)(%3F|%26|^|[^A-Za-z0-9_%])((?:username|password|token|key|apikey|api_key|auth|pass|pwd|signature)%3D)(?:[^&\s"'#%]|%(?:[013-9A-F][0-9A-F]|2[0-57-9A-F]))*)",
     "$1$2***"},
    {"JSON_CREDENTIAL_PATTERN", R"re((?i)("(?:username|password)"\s*:\s*")(?:[^"\\]|\\.)*")re",
     "$1***\""},
};

const Rule& path_rule() {
    static const Rule rule(kPathRule);
    return rule;
}

const std::vector<Rule>& redact_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> built;
        built.reserve(std::size(kRedactRules));
        for (const auto& rule : kRedactRules) built.emplace_back(rule);
        return built;
    }();
    return rules;
}

// The stream-path rules come before the query values and user parts are
// masked, the percent-encoded and JSON rules after.
constexpr std::size_t kMaskStep = 4;

constexpr std::string_view kSecretNames[] = {"username", "password", "token", "key", "apikey",
                                             "api_key",  "auth",     "pass",  "pwd", "signature"};

// Every value of a secret-named query key (after "?" or "&"), masked up to
// the next "&" or the end of the text, whatever it holds.
std::string mask_query_secrets(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        out += c;
        ++i;
        if (c != '?' && c != '&') continue;
        for (std::string_view name : kSecretNames) {
            if (text.size() - i <= name.size() || text[i + name.size()] != '=' ||
                !iequals(text.substr(i, name.size()), name))
                continue;
            out.append(text.substr(i, name.size() + 1));
            out += "***";
            const std::size_t amp = text.find('&', i + name.size() + 1);
            i = amp == std::string_view::npos ? text.size() : amp;
            break;
        }
    }
    return out;
}

// The user part of the address that follows one "://" (up to the next one):
// the text before the last "@" ahead of the first "/", "?" or "#". When the
// host part holds no "@" but one comes before the query, the user part holds
// a "/" or "#" that was not percent-encoded (its host as written is no host)
// and ends at the last "@" before the query. Masked whatever it holds.
std::string mask_user_part(std::string_view address) {
    std::size_t at = address.substr(0, address.find_first_of("/?#")).rfind('@');
    if (at == std::string_view::npos) at = address.substr(0, address.find('?')).rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    const bool with_password = address.substr(0, at).find(':') != std::string_view::npos;
    return (with_password ? "***:***" : "***") + std::string(address.substr(at));
}

// Secret query values first, so that an "@" inside one is never taken for
// the end of a user part; then the user part after each "://".
std::string mask_addresses(std::string_view text) {
    const std::string masked = mask_query_secrets(text);
    const std::string_view view = masked;
    std::size_t sep = view.find("://");
    if (sep == std::string_view::npos) return masked;
    std::string out(view.substr(0, sep));
    while (sep != std::string_view::npos) {
        const std::size_t next = view.find("://", sep + 3);
        out += "://";
        out += mask_user_part(view.substr(sep + 3, next == std::string_view::npos ? next : next - sep - 3));
        sep = next;
    }
    return out;
}

}  // namespace

std::string sanitize_error_message(std::string_view text) { return path_rule().replace_all(text); }

std::string redact_url_credentials(std::string_view text) {
    const auto& rules = redact_rules();
    std::string current(text);
    for (std::size_t i = 0; i < kMaskStep; ++i) current = rules[i].replace_all(current);
    current = mask_addresses(current);
    for (std::size_t i = kMaskStep; i < rules.size(); ++i) current = rules[i].replace_all(current);
    return current;
}

}  // namespace zoq::core
