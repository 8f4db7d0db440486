// read_record_from_members: a list entry's record taken from the members the
// validating scanner noted while it checked the entry, so that a list is read
// in one pass: the entry's text is not parsed a second time. The text is
// already valid JSON, so every value is read from its first byte (its kind)
// and its exact span. The result is the record that read_record gives for the
// same entry, and an entry read_record refuses is refused here too.
#include "xtream_json/field_readers.hpp"
#include "xtream_json/json_scanner.hpp"
#include "xtream_json/record_fields.hpp"
#include "catalog/records.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include "core/text.hpp"

namespace zoq::xtream_json::parser_detail {
namespace {

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

unsigned hex4_at(std::string_view s, std::size_t i) {
    return hex_value(s[i]) << 12 | hex_value(s[i + 1]) << 8 | hex_value(s[i + 2]) << 4 | hex_value(s[i + 3]);
}

// The text of a string the scanner has validated (raw: between its quotes):
// escapes are well formed and surrogates come in pairs.
std::string unescaped(std::string_view raw, bool escaped) {
    if (!escaped) return std::string(raw);
    const void* slash = std::memchr(raw.data(), '\\', raw.size());
    if (!slash) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    std::size_t run = 0;
    for (std::size_t i = static_cast<std::size_t>(static_cast<const char*>(slash) - raw.data()); i < raw.size(); ++i) {
        if (raw[i] != '\\') continue;
        out.append(raw.data() + run, i - run);
        const char e = raw[i + 1];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                char32_t cp = hex4_at(raw, i + 2);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const char32_t low = hex4_at(raw, i + 8);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                core::append_utf8(out, cp);
                i += 4;
                break;
            }
            default: out.push_back(e); break;  // " \ /
        }
        ++i;
        run = i + 1;
    }
    out.append(raw.data() + run, raw.size() - run);
    return out;
}

// A string value's text (v: with its quotes).
std::string string_value(std::string_view v, bool escaped) { return unescaped(v.substr(1, v.size() - 2), escaped); }
bool is_number(char c) { return c == '-' || json_scan::is_digit(c); }

// As read_text_field: false when the entry is refused.
bool read_text(std::string_view v, bool escaped, bool loose, std::optional<std::string>& out) {
    switch (v.front()) {
        case 'n': out.reset(); return true;
        case 't': out = "true"; return true;
        case 'f': out = "false"; return true;
        case '"':
            // A plain string is built in place from the text, not moved in.
            if (!escaped) out.emplace(v.data() + 1, v.size() - 2);
            else out = string_value(v, escaped);
            return true;
        case '[':
        case '{':
            if (!loose) return false;
            LOOSE_FIELD_DROPPED = true;
            out.reset();
            return true;
        default: out = catalog::number_text(scalar_from_number_token(v)); return true;
    }
}

// As read_json_scalar: null, arrays and objects give null.
catalog::JsonScalar read_scalar(std::string_view v, bool escaped) {
    switch (v.front()) {
        case 't': return catalog::JsonScalar(catalog::JsonScalar::Value(true));
        case 'f': return catalog::JsonScalar(catalog::JsonScalar::Value(false));
        case '"':
            if (!escaped)
                return catalog::JsonScalar(
                    catalog::JsonScalar::Value(std::in_place_type<std::string>, v.data() + 1, v.size() - 2));
            return catalog::JsonScalar(catalog::JsonScalar::Value(string_value(v, escaped)));
        default:
            if (is_number(v.front())) return scalar_from_number_token(v);
            return catalog::JsonScalar();
    }
}

template <class R>
bool read_member(R& rec, const FieldSpec<R>& f, std::string_view v, bool escaped) {
    switch (f.reader) {
        case Reader::Id: {
            // Nearly every id is a plain integer of a few digits: it is read
            // here as the scalar reading below would read it.
            if (v.size() <= 18) {
                std::int64_t n = 0;
                std::size_t k = 0;
                for (; k < v.size() && json_scan::is_digit(v[k]); ++k) n = n * 10 + (v[k] - '0');
                if (k == v.size()) {
                    rec.*(f.id) = n;
                    return true;
                }
            }
            if (v.front() != '"' && !is_number(v.front())) return false;
            auto id = catalog::json_value_to_i64(read_scalar(v, escaped));
            if (!id) return false;
            rec.*(f.id) = *id;
            return true;
        }
        case Reader::Text:
        case Reader::Loose: return read_text(v, escaped, f.reader == Reader::Loose, rec.*(f.text));
        case Reader::NameText: {
            std::optional<std::string> t;
            if (!read_text(v, escaped, false, t)) return false;
            rec.*(f.plain) = t ? std::move(*t) : std::string();
            return true;
        }
        case Reader::OptScalar: {
            catalog::JsonScalar s = read_scalar(v, escaped);
            if (s.is_null()) rec.*(f.opt_scalar) = std::nullopt;
            else rec.*(f.opt_scalar) = std::move(s);
            return true;
        }
        case Reader::KeyScalar: rec.*(f.scalar) = read_scalar(v, escaped); return true;
    }
    return true;
}

// The known keys by a hash of their length and end bytes: most keys of an
// entry are unknown, and nearly all of those land on a slot no known key has,
// so they are dismissed without a comparison.
constexpr std::size_t kLongestKey = 32;
constexpr std::size_t kKeySlots = 128;
constexpr std::size_t key_slot(std::string_view key) {
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (key.size() + first * 7u + last * 13u) % kKeySlots;
}

template <class R>
struct KeysBySlot {
    std::array<std::array<std::int8_t, 4>, kKeySlots> at{};
    constexpr KeysBySlot() {
        for (auto& slot : at) slot.fill(-1);
        for (std::size_t k = 0; k < Fields<R>::table.size(); ++k) {
            auto& slot = at[key_slot(Fields<R>::table[k].key)];
            std::size_t n = 0;
            while (slot[n] >= 0) ++n;
            slot[n] = static_cast<std::int8_t>(k);
        }
    }
};

// Whether n bytes (n <= kLongestKey) at a and b are equal, compared in words
// read inside the n bytes: a call of memcmp per member cost more than the
// comparison of such short keys.
template <class Word>
Word word_at(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
[[gnu::always_inline]] inline bool same_short_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word_at<std::uint64_t>(a + i) != word_at<std::uint64_t>(b + i)) return false;
        return word_at<std::uint64_t>(a + n - 8) == word_at<std::uint64_t>(b + n - 8);
    }
    if (n >= 4)
        return word_at<std::uint32_t>(a) == word_at<std::uint32_t>(b) &&
               word_at<std::uint32_t>(a + n - 4) == word_at<std::uint32_t>(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Bit n is set when a known key is n bytes long: most unknown keys of an
// entry have another length and are dismissed on it alone.
template <class R>
constexpr std::uint64_t known_key_lengths() {
    std::uint64_t bits = 0;
    for (const auto& f : Fields<R>::table) bits |= std::uint64_t{1} << f.key.size();
    return bits;
}

// The field of a key, or null for an unknown (or empty) key. Inlined into the
// member loop: it runs for every member of every entry.
template <class R>
[[gnu::always_inline]] inline const FieldSpec<R>* known_field(std::string_view key) {
    static constexpr KeysBySlot<R> by_slot;
    static_assert(kLongestKey < 64);
    if (key.size() > kLongestKey || !((known_key_lengths<R>() >> key.size()) & 1)) return nullptr;
    for (std::int8_t k : by_slot.at[key_slot(key)]) {
        if (k < 0) break;
        const auto& f = Fields<R>::table[static_cast<std::size_t>(k)];
        if (f.key.size() == key.size() && same_short_bytes(f.key.data(), key.data(), key.size())) return &f;
    }
    return nullptr;
}

}  // namespace

template <class R>
bool read_record_from_members(const char* data, std::span<const json_scan::Member> members, R& rec) {
    std::uint32_t seen = 0;
    for (const auto& m : members) {
        std::string_view key(data + m.key_begin, m.key_end - m.key_begin);
        const FieldSpec<R>* known =
            m.key_escaped ? known_field<R>(unescaped(key, true)) : known_field<R>(key);
        if (!known) continue;  // unknown key: its value is not looked at
        const std::uint32_t bit = 1u << known->slot;
        if (seen & bit) return false;  // a duplicate field
        seen |= bit;
        if (!read_member(rec, *known, std::string_view(data + m.value_begin, m.value_end - m.value_begin),
                         m.value_escaped))
            return false;
    }
    return (seen & 1u) != 0;  // the required field
}

template bool read_record_from_members<catalog::XtreamMovie>(const char*, std::span<const json_scan::Member>,
                                                    catalog::XtreamMovie&);
template bool read_record_from_members<catalog::XtreamLive>(const char*, std::span<const json_scan::Member>,
                                                            catalog::XtreamLive&);
template bool read_record_from_members<catalog::XtreamSeries>(const char*, std::span<const json_scan::Member>,
                                                     catalog::XtreamSeries&);
template bool read_record_from_members<catalog::XtreamCategory>(const char*, std::span<const json_scan::Member>,
                                                       catalog::XtreamCategory&);

}  // namespace zoq::xtream_json::parser_detail
