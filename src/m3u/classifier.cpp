// The entry classifier and the id scheme (see classifier.hpp). The episode
// pattern is a verbose, Unicode-aware PCRE2 pattern, compiled (with JIT) once
// per process and shared read-only by every load; each thread keeps its own
// match data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "m3u/classifier.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/enum_texts.hpp"
#include "core/text.hpp"
#include "unicode/text.hpp"

namespace zoq::m3u {

namespace {
// The kind words, also read (in any case) from a panel-style address path.
constexpr core::EnumText<M3uEntryKind> kKindWords[] = {
    {M3uEntryKind::Live, "live"},
    {M3uEntryKind::Movie, "movie"},
    {M3uEntryKind::Series, "series"},
};
}  // namespace

// Reads the same table that kind_of_segments searches, so the word given out for a kind and the
// word recognised in an address path cannot drift apart.
std::string_view kind_word(M3uEntryKind kind) { return core::enum_text(kKindWords, kind); }

// ---- ids ----

namespace {
// The mask must be a power of two minus one, which holds because tables start at 1024 slots and
// only double. Numbers below 2^33 pass the first shift unchanged; the multiplication carries their
// low bits upward and the last shift brings the high bits back down to where the mask looks.
std::size_t slot_of(std::uint64_t v, std::size_t mask) {
    v ^= v >> 33;  // spread the bits: panel numbers are small and dense
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return static_cast<std::size_t>(v) & mask;
}
}  // namespace

// Zero marks an empty slot in the table, so the value 0 is kept apart in has_zero_. The probe
// walks on from the home slot and wraps at the end; it terminates because insert keeps at least
// half of the slots empty.
bool IdSet::count(std::uint64_t v) const {
    if (v == 0) return has_zero_;
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(v, mask);; i = (i + 1) & mask) {
        if (slots_[i] == v) return true;
        if (slots_[i] == 0) return false;
    }
}

// Returns true only when the value was not there before, so callers can test and claim in one
// step. The address hashes and the entry ids both rely on that.
bool IdSet::insert(std::uint64_t v) {
    if (v == 0) {
        const bool added = !has_zero_;
        has_zero_ = true;
        return added;
    }
    // Growing before the probe keeps the table at most half full: with 1024 slots, 512 values fit
    // and the 513th doubles the table, as 513 * 2 > 1024. It also creates the first table, without
    // which the mask below would be computed from size 0.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(v, mask);; i = (i + 1) & mask) {
        if (slots_[i] == v) return false;
        if (slots_[i] == 0) {
            slots_[i] = v;
            ++size_;
            return true;
        }
    }
}

// Every value has to be placed again, since its home slot depends on the mask. The old values are
// known to be distinct, so the inner loop looks only for an empty slot and compares nothing; size_
// stays as it is.
void IdSet::grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t v : old) {
        if (v == 0) continue;
        std::size_t i = slot_of(v, mask);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = v;
    }
}

// 64-bit FNV-1a: xor first, then multiply, with wrap-around intended. The ids derive from this
// value, so any change here gives the same playlist different ids on its next load.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Folds the hash into kHashedIdSpan values starting at kHashedIdBase. Panel stream numbers are
// accepted only below that base, so the two sorts of id never overlap.
std::uint64_t m3u_key_id(std::string_view key) { return kHashedIdBase + fnv1a64(key) % kHashedIdSpan; }

// The zero bytes keep the parts apart: name "ab" with group "c" and name "a" with group "bc" give
// different keys. Lower-casing lets "Show" and "SHOW" in one group share a series id, while the
// same name in another group gets its own. The leading word separates these keys from the category
// keys.
std::uint64_t m3u_series_id(std::string_view series_name, std::string_view group) {
    std::string key = "m3u-series";
    key += '\0';
    key += unicode::unicode_lower(series_name);
    key += '\0';
    key += unicode::unicode_lower(group);
    return m3u_key_id(key);
}

// Same scheme as the series id, but returned as decimal text. Only the group is lower-cased;
// kind_word enters the key as given, so callers must spell it consistently.
std::string m3u_category_id(std::string_view kind_word, std::string_view group) {
    std::string key = "m3u-cat";
    key += '\0';
    key += kind_word;
    key += '\0';
    key += unicode::unicode_lower(group);
    return std::to_string(m3u_key_id(key));
}

// ---- path pieces ----

std::vector<std::string_view> split_path_segments(std::string_view path) {
    // Empty segments are dropped, so leading, trailing and doubled slashes do not count:
    // "//live/u//p/5.ts" gives four segments. The views point into the path, which must outlive
    // them.
    std::vector<std::string_view> out;
    for (std::string_view segment : core::split_text(path, '/'))
        if (!segment.empty()) out.push_back(segment);
    return out;
}

namespace {

using Segments = std::vector<std::string_view>;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The kind word is sought fourth from the end, which allows folders in front: both
// "/live/u/p/5.ts" and "/x/live/u/p/5.ts" read as live. With fewer than four segments the index
// would underflow, hence the check.
std::optional<M3uEntryKind> kind_of_segments(const Segments& segments) {
    if (segments.size() < 4) return std::nullopt;
    return core::enum_named(kKindWords, segments[segments.size() - 4], core::iequals);
}

// Takes what follows the last dot, in lower case: "a.tar.GZ" gives "gz". An empty ending, one
// longer than five characters or one with other characters than ASCII letters and digits counts as
// no extension, so a dot inside a title is less likely to be taken for one.
std::optional<std::string> extension_of_segment(std::string_view segment) {
    std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view ext = segment.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return std::nullopt;
    for (char c : ext)
        if (!is_ascii_alnum(c)) return std::nullopt;
    return core::lower_ascii(ext);
}

// A dot in first place does not start an extension here, so ".ts" keeps its whole text as stem
// instead of becoming empty.
std::string_view stem_of_segment(std::string_view segment) {
    std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return segment;
    return segment.substr(0, dot);
}

std::string_view last_of(const Segments& segments) { return segments.empty() ? std::string_view() : segments.back(); }

}  // namespace

std::optional<M3uEntryKind> kind_from_path(std::string_view path) { return kind_of_segments(split_path_segments(path)); }

std::optional<std::string> url_extension(std::string_view path) {
    return extension_of_segment(last_of(split_path_segments(path)));
}

std::string_view url_file_stem(std::string_view path) { return stem_of_segment(last_of(split_path_segments(path))); }

// Looks for four digits in a matching pair of round or square brackets, from 1900 to 2099. The
// last hit wins: "Film (1999) [2010]" gives 2010, and "(1999]" is ignored. A bare year such as the
// one in "Blade Runner 2049" does not count.
std::optional<std::uint32_t> find_title_year(std::string_view text) {
    if (text.size() < 6) return std::nullopt;
    std::optional<std::uint32_t> year;
    // Six bytes are needed, from bracket to bracket, so i + 5 is the last one read. Comparing
    // bytes is fine in UTF-8 text, where ASCII characters never occur inside a longer sequence.
    for (std::size_t i = 0; i + 5 < text.size(); ++i) {
        const char open = text[i], close = text[i + 5];
        if (!((open == '(' && close == ')') || (open == '[' && close == ']'))) continue;
        std::uint32_t v = 0;
        bool digits = true;
        for (std::size_t k = 1; k <= 4; ++k) {
            if (!is_ascii_digit(text[i + k])) {
                digits = false;
                break;
            }
            v = v * 10 + static_cast<std::uint32_t>(text[i + k] - '0');
        }
        if (digits && v >= 1900 && v <= 2099) year = v;
    }
    return year;
}

// ---- the episode pattern ----

namespace {

// Three forms: "S01E02", "Season 1, Episode 2" (also in French) and "1x02". In verbose mode blanks
// are ignored, so each one meant literally is escaped. The x of the third form must be lower case,
// and the outer groups demand a non-letter, non-digit or text edge on both sides, which keeps
// "1920x1080" out. The split string literal stops the hex escape from swallowing the "e" that
// follows it.
constexpr const char* kEpisodePattern =
    "(?xi)\n"
    "            (?:^|[^\\p{L}\\p{N}])\n"
    "            (?P<marker>\n"
    "                s(?P<s1>[0-9]{1,2}) [\\ ._x-]* (?:[\xC3\xA9" "e]\\p{Mn}?pisode|ep|e) [\\ ._]* (?P<e1>[0-9]{1,4})\n"
    "              | (?:saison|season) [\\ ._]* (?P<s2>[0-9]{1,2}) [\\ ,._-]* (?:[\xC3\xA9" "e]\\p{Mn}?pisode|ep|e) [\\ ._]* (?P<e2>[0-9]{1,4})\n"
    "              | (?P<s3>[0-9]{1,2}) (?-i:x) (?P<e3>[0-9]{2})\n"
    "            )\n"
    "            (?:$|[^\\p{L}\\p{N}])";

// Capture group numbers: index k in s and e belongs to the k-th form of the pattern, so s[2] being
// set means that the "1x02" form matched.
struct EpisodePattern {
    pcre2_code* code = nullptr;
    std::uint32_t marker = 0, s[3] = {}, e[3] = {};
};

// The pattern is a constant, so no playlist can cause a failure here; the process ends instead of
// passing on an error that callers could not handle.
[[noreturn]] void pattern_fault() {
    std::fputs("motif d'épisode valide\n", stderr);
    std::abort();
}

const EpisodePattern& M3U_EPISODE_PATTERN() {
    // A local static is initialised once even when several threads arrive together. The compiled
    // code is never freed, because it serves until the process ends.
    static const EpisodePattern pattern = [] {
        EpisodePattern p;
        int error = 0;
        PCRE2_SIZE offset = 0;
        p.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kEpisodePattern), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NO_UTF_CHECK, &error, &offset,
                               nullptr);
        if (!p.code) pattern_fault();
        pcre2_jit_compile(p.code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
        // Groups are looked up by name, so adding or moving a group in the pattern does not shift
        // the numbers used in find_episode. A missing name is treated like a pattern that does not
        // compile.
        auto number = [&](const char* name) {
            int n = pcre2_substring_number_from_name(p.code, reinterpret_cast<PCRE2_SPTR>(name));
            if (n <= 0) pattern_fault();
            return static_cast<std::uint32_t>(n);
        };
        p.marker = number("marker");
        const char* s_names[] = {"s1", "s2", "s3"};
        const char* e_names[] = {"e1", "e2", "e3"};
        for (int k = 0; k < 3; ++k) {
            p.s[k] = number(s_names[k]);
            p.e[k] = number(e_names[k]);
        }
        return p;
    }();
    return pattern;
}

struct MatchData {
    pcre2_match_data* data = nullptr;
    ~MatchData() { pcre2_match_data_free(data); }
};

// The text of the first of three groups that took part, as a u32.
std::optional<std::uint32_t> capture_number(std::string_view subject, const PCRE2_SIZE* ovector,
                                            const std::uint32_t (&groups)[3]) {
    // Only the alternative that matched has its group set, the others hold PCRE2_UNSET. The
    // pattern allows at most four digits, so the value fits easily; leading zeros vanish, "02"
    // reads as 2.
    for (std::uint32_t g : groups) {
        PCRE2_SIZE start = ovector[2 * g], end = ovector[2 * g + 1];
        if (start == PCRE2_UNSET) continue;
        std::uint32_t value = 0;
        auto [ptr, ec] = std::from_chars(subject.data() + start, subject.data() + end, value);
        if (ec != std::errc() || ptr != subject.data() + end) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Drops trailing White_Space and "-_.|:([" characters, then trims both ends.
std::string_view series_name_before(std::string_view head) {
    static constexpr std::string_view kTrailing = "-_.|:([";
    // Removing a mark can uncover a space and the other way round, hence the loop until neither
    // applies: "Show - [" loses "[", the space, "-" and the last space, leaving "Show".
    while (true) {
        if (!head.empty() && kTrailing.find(head.back()) != std::string_view::npos) {
            head.remove_suffix(1);
            continue;
        }
        std::string_view trimmed = unicode::trim_unicode_space_end(head);
        if (trimmed.size() == head.size()) break;
        head = trimmed;
    }
    return unicode::trim_unicode_space(head);
}

}  // namespace

// Gives the series name, season and episode, or nothing if the name does not read as an episode.
// The match runs without a UTF-8 check, so the name must already be valid UTF-8; otherwise PCRE2's
// behaviour is undefined.
std::optional<EpisodeInfo> find_episode(std::string_view name) {
    const EpisodePattern& pattern = M3U_EPISODE_PATTERN();
    // Match data is written by each match and so cannot be shared like the pattern; one block per
    // thread avoids an allocation for each entry and is freed when the thread ends.
    thread_local MatchData match{pcre2_match_data_create_from_pattern(pattern.code, nullptr)};
    if (!match.data) return std::nullopt;
    int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
                         PCRE2_NO_UTF_CHECK, match.data, nullptr);
    // Covers both "no match" and matching errors such as a reached match limit; either way the
    // name is simply not an episode.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.data);
    // The marker group starts after the separator that the whole match may include, so everything
    // before m is the candidate for the series name.
    const PCRE2_SIZE m = ov[2 * pattern.marker];
    // The short "1x02" form is weak evidence, so a bracketed year outweighs it: "Film 4x04 (2004)"
    // is no episode, while "Show S04E04 (2004)" still is.
    if (ov[2 * pattern.s[2]] != PCRE2_UNSET && find_title_year(name)) return std::nullopt;
    auto season = capture_number(name, ov, pattern.s);
    auto episode = capture_number(name, ov, pattern.e);
    if (!season || !episode) return std::nullopt;
    std::string_view series = series_name_before(name.substr(0, m));
    // A name that is only a marker, like "S01E02", has no series to be filed under and is refused.
    if (series.empty()) return std::nullopt;
    return EpisodeInfo{std::string(series), *season, *episode};
}

// ---- the classifier ----

namespace {

// Query keys that usually carry credentials, signatures or times. They are left out of the stream
// key, so the same stream keeps its hashed id when, say, only its token differs at the next load.
constexpr std::string_view kVolatileQueryKeys[] = {
    "token", "auth",   "key",     "sig",     "signature", "exp",    "expires", "expiry", "e",
    "st",    "hash",   "hdnts",   "hdnea",   "wmsauthsign", "md5",  "time",    "ts",     "t",
    "nonce", "session", "sid",    "password", "pass",     "pwd",    "username", "user",  "uid",
    "_",     "ticket", "play_token", "policy", "key-pair-id", "hmac", "hdntl",
};

bool is_volatile_piece(std::string_view piece) {
    // A piece without "=" is all key, since substr accepts npos as length. Keys are compared whole
    // and in any case, so "Token=1" is volatile but "tokens=1" is not.
    std::string_view key = piece.substr(0, piece.find('='));
    if (core::starts_with_ascii_ci(key, "x-amz-") || core::starts_with_ascii_ci(key, "x-goog-")) return true;
    for (std::string_view v : kVolatileQueryKeys)
        if (core::iequals(key, v)) return true;
    return false;
}

// The query pieces that take part in the stream key, sorted by bytes.
std::vector<std::string_view> kept_query_pieces(std::string_view query) {
    std::vector<std::string_view> kept;
    for (std::string_view piece : core::split_text(query, '&'))
        if (!piece.empty() && !is_volatile_piece(piece)) kept.push_back(piece);
    // Sorting makes the order of parameters irrelevant: "b=2&token=x&a=1" and "a=1&b=2" both leave
    // a=1, b=2. The views point into the query.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// A panel stream number: 1 to 12 ASCII digits, 1 to 2^40 - 1.
std::optional<std::uint64_t> panel_stream_number(std::string_view stem) {
    // Twelve digits cannot overflow 64 bits, so the loop needs no check of its own. Leading zeros
    // are accepted, "00123" reads as 123, but "0" is refused.
    if (stem.empty() || stem.size() > 12) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : stem) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v < 1 || v >= kHashedIdBase) return std::nullopt;
    return v;
}

// An optional sign, digits with an optional fraction, an optional exponent;
// the words for infinity and not-a-number read too but are never finite.
std::optional<double> parse_channel_number(std::string text) {
    // A decimal comma is read as a point, so "12,5" gives 12.5. The shape is then checked by hand
    // up to the last character, which refuses "12 HD" and "1.2.3".
    std::replace(text.begin(), text.end(), ',', '.');
    std::string_view s = text;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t body = i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;  // also inf, nan: never finite
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0;
    // std::from_chars does not accept a leading plus, so it starts after the sign, and the minus
    // is applied afterwards. Negative results are refused.
    auto [ptr, ec] = std::from_chars(s.data() + body, s.data() + s.size(), v);
    if (ptr != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (body > 0 && s[0] == '-') v = -v;
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

// Expects lower case, as extension_of_segment delivers it. "ts" is not in the list, so such
// addresses stay live unless their path names another kind.
bool is_video_extension(std::string_view ext) {
    static constexpr std::string_view kVideo[] = {"mp4", "mkv", "avi",  "mov",  "wmv",  "m4v", "flv",
                                                  "mpg", "3gp", "ogv", "webm", "mpeg", "divx", "xvid"};
    for (auto v : kVideo)
        if (ext == v) return true;
    return false;
}

}  // namespace

// Each refusal raises one skip counter before it returns nothing. The two sets must be the same
// objects throughout a load, and the order of the entries matters: the first to come keeps the
// address and the id, later ones are dropped or moved.
std::optional<M3uEntry> classify_m3u_entry(std::string_view line, PendingM3uEntry pending, IdSet& used_ids,
                                           IdSet& seen_url_hashes, M3uLoadStats& stats) {
    // Request options after the first "|".
    std::string_view address_text = line;
    // The outer optional tells whether the option was written on the line, the inner one whether
    // its value was usable. Only a usable value replaces the one in pending, further down.
    std::optional<std::optional<std::string>> ua_option, referrer_option;
    if (std::size_t bar = line.find('|'); bar != std::string_view::npos) {
        address_text = line.substr(0, bar);
        for (std::string_view piece : core::split_text(line.substr(bar + 1), '&')) {
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key = core::lower_ascii(unicode::trim_unicode_space(piece.substr(0, eq)));
            if (key == "user-agent") ua_option = clean_header_value(percent_decode(piece.substr(eq + 1)));
            else if (key == "referer" || key == "referrer")
                referrer_option = clean_header_value(percent_decode(piece.substr(eq + 1)));
        }
    }

    // Address clean-up and checks.
    std::string address(unicode::trim_unicode_space(address_text));
    if (address.find(' ') != std::string::npos) {
        std::size_t sep = address.find("://");
        std::size_t from = sep == std::string::npos ? 0 : sep + 3;
        std::size_t end = address.find_first_of("/?#", from);
        if (end == std::string::npos) end = address.size();
        if (address.find(' ') < end) {
            ++stats.skipped.unreadable;
            return std::nullopt;
        }
        std::string fixed = address.substr(0, end);
        for (std::size_t k = end; k < address.size(); ++k) {
            if (address[k] == ' ') fixed += "%20";
            else fixed += address[k];
        }
        address = std::move(fixed);
    }
    if (!is_http_url(address)) {
        // Separates addresses with some other scheme from text that is no address at all, for the
        // statistics only.
        if (address.find("://") != std::string::npos) ++stats.skipped.non_http;
        else ++stats.skipped.unreadable;
        return std::nullopt;
    }
    // Runs after the spaces were escaped, so that only other white space and control characters
    // are refused here, and the length limit applies to the grown text.
    if (unicode::has_space_or_control(address) || address.size() > kMaxUrlBytes) {
        ++stats.skipped.unreadable;
        return std::nullopt;
    }
    const std::size_t scheme_end = address.find("://");
    const std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = address.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = address.size();
    std::string_view authority = std::string_view(address).substr(authority_start, authority_end - authority_start);
    // The last "@" ends the user information, so a password containing "@" does not spill into the
    // host. A port stays part of host_raw and thus of the keys.
    std::size_t at = authority.rfind('@');
    std::string_view host_raw = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_raw.empty()) {
        ++stats.skipped.unreadable;
        return std::nullopt;
    }
    const std::string host = core::lower_ascii(host_raw);
    std::string_view rest = std::string_view(address).substr(authority_end);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t qmark = rest.find('?');
    const std::string_view path = rest.substr(0, qmark);
    const std::string_view query = qmark == std::string_view::npos ? std::string_view() : rest.substr(qmark + 1);

    // Duplicates: the address key without scheme, user information and fragment.
    {
        std::string address_key = host;
        address_key += path;
        if (!query.empty()) {
            address_key += '?';
            address_key += query;
        }
        if (!seen_url_hashes.insert(fnv1a64(address_key))) {
            ++stats.skipped.duplicates;
            return std::nullopt;
        }
    }

    M3uEntry entry;

    // Name.
    if (auto tvg_name = attribute_value(pending.attributes, "tvg-name"))
        entry.tvg_name = std::string(unicode::truncate_chars(*tvg_name, kMaxNameChars));
    if (!pending.title.empty()) entry.name = std::string(unicode::truncate_chars(pending.title, kMaxNameChars));
    else if (entry.tvg_name) entry.name = *entry.tvg_name;

    const Segments segments = split_path_segments(path);
    const std::string_view stem = stem_of_segment(last_of(segments));
    // Last resort for the name: the decoded file stem, so "/My%20Film.mkv" is called "My Film". It
    // has to be set before the kind is chosen, because the episode and year searches read
    // entry.name.
    if (pending.title.empty() && !entry.tvg_name)
        entry.name = std::string(unicode::truncate_chars(percent_decode(stem), kMaxNameChars));
    entry.extension = extension_of_segment(last_of(segments));

    // Kind, episode and year.
    const auto path_kind = kind_of_segments(segments);
    std::optional<EpisodeInfo> episode;
    std::optional<std::uint32_t> year;
    // Evidence is tried from strong to weak: the path word, then the extension, then the title. A
    // live or movie path is believed even if the name looks like an episode, and a series path
    // stays a series even if no episode is found; it then has no season or episode number.
    if (path_kind == M3uEntryKind::Live) {
        entry.kind = M3uEntryKind::Live;
    } else if (path_kind == M3uEntryKind::Movie) {
        entry.kind = M3uEntryKind::Movie;
    } else if (path_kind == M3uEntryKind::Series) {
        entry.kind = M3uEntryKind::Series;
        episode = find_episode(entry.name);
    } else if (entry.extension && is_video_extension(*entry.extension)) {
        episode = find_episode(entry.name);
        entry.kind = episode ? M3uEntryKind::Series : M3uEntryKind::Movie;
    } else if (!entry.extension || *entry.extension == "m3u8") {
        // Such addresses may be a channel or a film, so the title decides: "Show S01E02" is a
        // series, "Film (2009)" a film, "News" live.
        episode = find_episode(entry.name);
        if (episode) entry.kind = M3uEntryKind::Series;
        else entry.kind = find_title_year(entry.name) ? M3uEntryKind::Movie : M3uEntryKind::Live;
    } else {
        entry.kind = M3uEntryKind::Live;
    }
    // A bracketed number in a live channel's name is not taken as a release year.
    if (entry.kind != M3uEntryKind::Live) entry.year = find_title_year(entry.name);
    if (entry.kind == M3uEntryKind::Series && episode) {
        entry.series_name = std::move(episode->series_name);
        entry.season = episode->season;
        entry.episode = episode->episode;
    }

    // Ids: a panel stream number when the address has one, else the hash of
    // the stream key (volatile query pieces left out), moved past taken ids.
    // Each id is taken by the insert that finds it free.
    std::optional<std::uint64_t> taken;
    // Accepts "/live/u/p/123.ts" with exactly four segments, or "/u/p/123" with three and a stream
    // ending or none. With a folder in front, the path still yields a kind but the id comes from
    // the hash.
    const bool panel_shape =
        (path_kind && segments.size() == 4) ||
        (segments.size() == 3 && (!entry.extension || *entry.extension == "ts" || *entry.extension == "m3u8"));
    if (panel_shape) {
        auto number = panel_stream_number(stem);
        // If another entry holds the number already, for example the same number on a second host,
        // this one falls through to the hashed id without counting as a collision.
        if (number && used_ids.insert(*number)) taken = number;
    }
    if (!taken) {
        std::string stream_key = host;
        stream_key += path;
        auto pieces = kept_query_pieces(query);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            stream_key += k == 0 ? '?' : '&';
            stream_key += pieces[k];
        }
        std::uint64_t id = m3u_key_id(stream_key);
        if (used_ids.insert(id)) {
            taken = id;
        } else {
            // Counted among the skips although the entry is normally kept. Entries differing only
            // in volatile query pieces land here, since their stream keys are equal.
            ++stats.skipped.id_collisions;
            std::uint64_t o = id - kHashedIdBase;
            // Tries the next 64 ids, wrapping inside the hashed range: after offset kHashedIdSpan
            // - 1 comes 0, so a moved id never falls among the panel numbers. Which entry is moved
            // depends on the order of the list.
            for (int k = 0; k < 64 && !taken; ++k) {
                o = (o + 1) % kHashedIdSpan;
                id = kHashedIdBase + o;
                if (used_ids.insert(id)) taken = id;
            }
            if (!taken) {
                ++stats.skipped.ids_exhausted;
                return std::nullopt;
            }
        }
    }
    entry.id = *taken;

    // Remaining fields.
    std::optional<std::string_view> group = attribute_value(pending.attributes, "group-title");
    // The pending group counts only when the entry has no group-title attribute of its own.
    if (!group && pending.group) group = *pending.group;
    if (group) entry.group = std::string(unicode::truncate_chars(*group, 256));
    std::optional<std::string_view> logo = attribute_value(pending.attributes, "tvg-logo");
    if (!logo) logo = attribute_value(pending.attributes, "logo");
    // A logo that is refused leaves the field empty but keeps the entry. The plain "logo"
    // attribute is not tried again in that case, only when "tvg-logo" is absent.
    if (logo && is_clean_http_url(*logo) && logo->size() <= 4096) entry.logo = std::string(*logo);
    std::optional<std::string_view> number = attribute_value(pending.attributes, "tvg-chno");
    if (!number) number = attribute_value(pending.attributes, "channel-number");
    // An unreadable number leaves the field unset, and the channel is then sorted by its ordinal,
    // as live_sort_order describes.
    if (number) entry.channel_number = parse_channel_number(std::string(*number));
    if (auto tvg_id = attribute_value(pending.attributes, "tvg-id"))
        entry.tvg_id = std::string(unicode::truncate_chars(*tvg_id, kMaxNameChars));
    // A usable option from the address line takes precedence over the value collected in pending,
    // for both headers.
    entry.user_agent = ua_option && *ua_option ? std::move(*ua_option) : std::move(pending.user_agent);
    entry.referrer = referrer_option && *referrer_option ? std::move(*referrer_option) : std::move(pending.referrer);
    // The address is the url with its scheme in lower case; host, path and
    // query above were views into it, and are not read past this point.
    for (std::size_t k = 0; k < scheme_end; ++k) address[k] = core::lower_ascii(address[k]);
    entry.url = std::move(address);
    return entry;
}

}  // namespace zoq::m3u
