// The Xtream records and their tolerant field readers. An entry's text is
// first checked by the validating scanner (catalog/json_scanner.hpp), then its
// fields are read with simdjson's on-demand parser: known keys go to their
// reader by table, unknown keys are skipped whole.
#include "catalog/records.hpp"
#include "catalog/field_readers.hpp"
#include "catalog/json_scanner.hpp"
#include "catalog/quoted_values.hpp"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace zoq {

thread_local bool LOOSE_FIELD_DROPPED = false;

// ---- numbers and their texts ----

std::string float_text(double value) {
    std::string out;
    if (std::signbit(value)) out += '-';
    double mag = std::fabs(value);
    if (mag == 0.0) return out + "0.0";
    if (std::isinf(mag)) return out + "inf";
    if (std::isnan(mag)) return "NaN";
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e_at = sci.find('e');
    std::string digits;
    digits += sci[0];
    if (e_at > 2) digits.append(sci.substr(2, e_at - 2));
    int exp10 = 0;
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    if (exp10 >= -5 && exp10 <= 15) {
        if (exp10 >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return out;
}

std::string number_text(const JsonScalar& number) {
    if (auto* u = std::get_if<std::uint64_t>(&number.value)) return std::to_string(*u);
    if (auto* i = std::get_if<std::int64_t>(&number.value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&number.value)) return float_text(*d);
    return std::string();
}

namespace parser_detail {

JsonScalar scalar_from_number_token(std::string_view tok) {
    while (!tok.empty() && json_scan::is_ws(tok.back())) tok.remove_suffix(1);
    const bool floating = tok.find_first_of(".eE") != std::string_view::npos || tok == "-0";
    if (!floating) {
        if (tok.front() == '-') {
            std::int64_t v = 0;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) return JsonScalar(JsonScalar::Value(v));
        } else {
            std::uint64_t v = 0;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) return JsonScalar(JsonScalar::Value(v));
        }
    }
    double d = 0;
    std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (!floating) {
        // An integer beyond 64 bits: the nearest double, as the reader gives it.
        std::string s(tok);
        d = std::strtod(s.c_str(), nullptr);
    }
    return JsonScalar(JsonScalar::Value(d));
}

// Decodes one UTF-8 character at text[i]; the text is valid UTF-8.
static char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) { len = 1; return c; }
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n && i + k < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    len = static_cast<std::size_t>(n) + 1;
    return cp;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_utf8(text, start, len))) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        std::size_t len;
        if (!is_unicode_space(decode_utf8(text, back, len))) break;
        end = back;
    }
    return text.substr(start, end - start);
}

std::optional<std::int64_t> parse_signed_digits(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t.front() == '+' || t.front() == '-') {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (!json_scan::is_digit(c)) return std::nullopt;
    // Parse with the sign so that the most negative value fits.
    std::string s = neg ? "-" + std::string(t) : std::string(t);
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reads a trimmed text as a double in decimal or exponent notation.
std::optional<double> parse_float_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    if (t.front() == '+') {
        t.remove_prefix(1);
        if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
    }
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ptr != t.data() + t.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        std::string s(t);
        d = std::strtod(s.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return d;
}

}  // namespace parser_detail

using namespace parser_detail;

namespace {

constexpr double kWholeFloatLimit = 9e15;

std::optional<std::int64_t> whole_float(double d) {
    if (!std::isfinite(d) || std::fabs(d) >= kWholeFloatLimit || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<std::int64_t> json_value_to_i64(const JsonScalar& value) {
    if (auto* u = std::get_if<std::uint64_t>(&value.value)) {
        if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(*u);
    }
    if (auto* i = std::get_if<std::int64_t>(&value.value)) return *i;
    if (auto* d = std::get_if<double>(&value.value)) return whole_float(*d);
    if (auto* s = std::get_if<std::string>(&value.value)) {
        std::string_view t = trim_unicode(*s);
        if (auto v = parse_signed_digits(t)) return v;
        if (auto d = parse_float_text(t)) return whole_float(*d);
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- field readers on simdjson values ----

namespace {

namespace od = simdjson::ondemand;

// Where the entry's text starts, to place errors.
struct EntryText {
    std::string_view text;
    std::string at(std::string message, const char* where) const {
        std::size_t pos = where ? static_cast<std::size_t>(where - text.data()) : text.size();
        json_scan::ScanError e{nullptr, pos, where == nullptr};
        return message + json_scan::place_text(text, e);
    }
};

const char* token_start(od::value& v) { return v.raw_json_token().data(); }

// The JSON kind of the next value; arrays and objects are never consumed here,
// the object iteration skips them.
od::json_type kind_of(od::value& v) {
    od::json_type t = od::json_type::null;
    (void)v.type().get(t);
    return t;
}

Result<std::optional<std::string>> read_text_field(od::value& v, const EntryText& entry, bool loose) {
    switch (kind_of(v)) {
        case od::json_type::null:
            return std::optional<std::string>();
        case od::json_type::boolean: {
            bool b = false;
            if (v.get_bool().get(b) != simdjson::SUCCESS) b = false;
            return std::optional<std::string>(b ? "true" : "false");
        }
        case od::json_type::number:
            return std::optional<std::string>(number_text(scalar_from_number_token(v.raw_json_token())));
        case od::json_type::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return fail(entry.at(simdjson::error_message(e), token_start(v)));
            return std::optional<std::string>(std::string(s));
        }
        default:
            if (loose) {
                LOOSE_FIELD_DROPPED = true;
                return std::optional<std::string>();
            }
            return fail(entry.at("expected a text, a number or null", token_start(v)));
    }
}

Result<JsonScalar> read_json_scalar(od::value& v, const EntryText& entry) {
    switch (kind_of(v)) {
        case od::json_type::boolean: {
            bool b = false;
            if (v.get_bool().get(b) != simdjson::SUCCESS) b = false;
            return JsonScalar(JsonScalar::Value(b));
        }
        case od::json_type::number:
            return scalar_from_number_token(v.raw_json_token());
        case od::json_type::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return fail(entry.at(simdjson::error_message(e), token_start(v)));
            return JsonScalar(JsonScalar::Value(std::string(s)));
        }
        default:  // null, and arrays and objects skipped whole
            return JsonScalar();
    }
}

Result<std::int64_t> read_stream_id(od::value& v, const EntryText& entry) {
    const od::json_type t = kind_of(v);
    if (t != od::json_type::number && t != od::json_type::string)
        return fail(entry.at("stream_id must be String or Number", token_start(v)));
    const char* where = token_start(v);
    auto scalar = read_json_scalar(v, entry);
    if (!scalar) return scalar.err();
    if (auto id = json_value_to_i64(*scalar)) return *id;
    std::string shown = scalar->text() ? quote_provider_text(*scalar->text()) : number_text(*scalar);
    return fail(entry.at("Cannot parse stream_id: " + shown, where));
}

// How one known key is read.
enum class Reader : std::uint8_t {
    Id,          // read_stream_id, required
    Text,        // read_text_field
    Loose,       // read_loose_text_field
    OptScalar,   // read_json_scalar; null gives absent
    KeyScalar,   // read_json_scalar; null kept; required
    NameText,    // read_text_field; null gives the empty text
};

template <class R>
struct FieldSpec {
    std::string_view key;
    std::string_view name;  // the field's name in "duplicate field" texts
    Reader reader;
    std::uint8_t slot;      // fields sharing a slot are one field (series tmdb / tmdb_id)
    std::int64_t R::*id = nullptr;
    std::optional<std::string> R::*text = nullptr;
    std::optional<JsonScalar> R::*opt_scalar = nullptr;
    JsonScalar R::*scalar = nullptr;
    std::string R::*plain = nullptr;
};

template <class R> struct Fields;

template <>
struct Fields<XtreamMovie> {
    using R = XtreamMovie;
    static constexpr std::string_view required = "stream_id";
    static inline const std::array<FieldSpec<R>, 8> table = {{
        {"stream_id", "stream_id", Reader::Id, 0, &R::stream_id},
        {"name", "name", Reader::Text, 1, nullptr, &R::name},
        {"stream_icon", "stream_icon", Reader::Loose, 2, nullptr, &R::stream_icon},
        {"category_id", "category_id", Reader::Loose, 3, nullptr, &R::category_id},
        {"tmdb", "tmdb", Reader::OptScalar, 4, nullptr, nullptr, &R::tmdb},
        {"added", "added", Reader::Loose, 5, nullptr, &R::added},
        {"rating", "rating", Reader::Loose, 6, nullptr, &R::rating},
        {"container_extension", "container_extension", Reader::Loose, 7, nullptr, &R::container_extension},
    }};
};

template <>
struct Fields<XtreamLive> {
    using R = XtreamLive;
    static constexpr std::string_view required = "stream_id";
    static inline const std::array<FieldSpec<R>, 5> table = {{
        {"stream_id", "stream_id", Reader::Id, 0, &R::stream_id},
        {"name", "name", Reader::Text, 1, nullptr, &R::name},
        {"stream_icon", "stream_icon", Reader::Loose, 2, nullptr, &R::stream_icon},
        {"category_id", "category_id", Reader::Loose, 3, nullptr, &R::category_id},
        {"epg_channel_id", "epg_channel_id", Reader::Loose, 4, nullptr, &R::epg_channel_id},
    }};
};

template <>
struct Fields<XtreamCategory> {
    using R = XtreamCategory;
    static constexpr std::string_view required = "category_id";
    static inline const std::array<FieldSpec<R>, 2> table = {{
        {"category_id", "category_id", Reader::KeyScalar, 0, nullptr, nullptr, nullptr, &R::category_id},
        {"category_name", "category_name", Reader::NameText, 1, nullptr, nullptr, nullptr, nullptr,
         &R::category_name},
    }};
};

template <>
struct Fields<XtreamSeries> {
    using R = XtreamSeries;
    static constexpr std::string_view required = "series_id";
    static inline const std::array<FieldSpec<R>, 8> table = {{
        {"series_id", "series_id", Reader::Id, 0, &R::series_id},
        {"name", "name", Reader::Text, 1, nullptr, &R::name},
        {"cover", "cover", Reader::Loose, 2, nullptr, &R::cover},
        {"category_id", "category_id", Reader::Loose, 3, nullptr, &R::category_id},
        {"tmdb_id", "tmdb_id", Reader::OptScalar, 4, nullptr, nullptr, &R::tmdb_id},
        {"tmdb", "tmdb_id", Reader::OptScalar, 4, nullptr, nullptr, &R::tmdb_id},
        {"last_modified", "last_modified", Reader::Loose, 5, nullptr, &R::last_modified},
        {"rating", "rating", Reader::Loose, 6, nullptr, &R::rating},
    }};
};

template <class R>
Status read_field(R& rec, const FieldSpec<R>& f, od::value& v, const EntryText& entry) {
    switch (f.reader) {
        case Reader::Id: {
            auto id = read_stream_id(v, entry);
            if (!id) return id.err();
            rec.*(f.id) = *id;
            return {};
        }
        case Reader::Text:
        case Reader::Loose: {
            auto t = read_text_field(v, entry, f.reader == Reader::Loose);
            if (!t) return t.err();
            rec.*(f.text) = std::move(*t);
            return {};
        }
        case Reader::NameText: {
            auto t = read_text_field(v, entry, false);
            if (!t) return t.err();
            rec.*(f.plain) = t->value_or(std::string());
            return {};
        }
        case Reader::OptScalar: {
            auto s = read_json_scalar(v, entry);
            if (!s) return s.err();
            if (s->is_null()) rec.*(f.opt_scalar) = std::nullopt;
            else rec.*(f.opt_scalar) = std::move(*s);
            return {};
        }
        case Reader::KeyScalar: {
            auto s = read_json_scalar(v, entry);
            if (!s) return s.err();
            rec.*(f.scalar) = std::move(*s);
            return {};
        }
    }
    return {};
}

simdjson::ondemand::parser& thread_parser() {
    thread_local simdjson::ondemand::parser parser;
    return parser;
}

}  // namespace

namespace parser_detail {

template <class R>
Result<R> read_record(const char* text, std::size_t len, std::size_t readable) {
    // simdjson reads up to SIMDJSON_PADDING bytes past the end: entries near the
    // end of their buffer are copied into a padded one first.
    thread_local std::string padded;
    if (readable < len + simdjson::SIMDJSON_PADDING) {
        padded.assign(text, len);
        padded.append(simdjson::SIMDJSON_PADDING, ' ');
        text = padded.data();
        readable = padded.size();
    }
    const EntryText entry{std::string_view(text, len)};
    auto& parser = thread_parser();
    od::document doc;
    if (auto e = parser.iterate(simdjson::padded_string_view(text, len, readable)).get(doc))
        return fail(entry.at(simdjson::error_message(e), text));
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return fail(entry.at("invalid type: expected an object", text));

    R rec{};
    std::uint32_t seen = 0;
    const auto& table = Fields<R>::table;
    for (auto field_result : obj) {
        od::field field;
        if (auto e = std::move(field_result).get(field)) return fail(entry.at(simdjson::error_message(e), nullptr));
        std::string_view key;
        const char* key_at = field.key().raw() - 1;
        if (auto e = field.unescaped_key().get(key)) return fail(entry.at(simdjson::error_message(e), key_at));
        const FieldSpec<R>* known = nullptr;
        for (const auto& f : table) {
            if (f.key == key) {
                known = &f;
                break;
            }
        }
        if (!known) continue;  // unknown key: its value is skipped whole
        const std::uint32_t bit = 1u << known->slot;
        if (seen & bit) return fail(entry.at(fmt::format("duplicate field `{}`", known->name), key_at));
        seen |= bit;
        od::value v = field.value();
        ZOQ_TRY(read_field(rec, *known, v, entry));
    }
    if (!(seen & 1u)) {
        // The closing brace is the last non-blank byte of the entry.
        std::size_t end = len;
        while (end > 0 && json_scan::is_ws(text[end - 1])) --end;
        return fail(entry.at(fmt::format("missing field `{}`", Fields<R>::required),
                             text + (end > 0 ? end - 1 : 0)));
    }
    return rec;
}

template Result<XtreamMovie> read_record<XtreamMovie>(const char*, std::size_t, std::size_t);
template Result<XtreamLive> read_record<XtreamLive>(const char*, std::size_t, std::size_t);
template Result<XtreamSeries> read_record<XtreamSeries>(const char*, std::size_t, std::size_t);
template Result<XtreamCategory> read_record<XtreamCategory>(const char*, std::size_t, std::size_t);

}  // namespace parser_detail

namespace {

// A record from a text that no scanner has checked yet: one JSON value with
// only white space after it, then an object.
template <class R>
Result<R> record_from_text(std::string_view text) {
    json_scan::MemorySource src{text.data(), text.size()};
    json_scan::Scanner<json_scan::MemorySource> scanner(src, true);
    json_scan::ScanError err;
    std::size_t start = scanner.skip_ws(0);
    std::size_t end = 0;
    if (!scanner.value(start, end, err)) return fail(std::string(err.message) + json_scan::place_text(text, err));
    std::size_t after = scanner.skip_ws(end);
    if (after != text.size()) {
        err = json_scan::ScanError{json_scan::kTrailingCharacters, after, false};
        return fail(std::string(err.message) + json_scan::place_text(text, err));
    }
    if (text[start] != '{') {
        err = json_scan::ScanError{nullptr, start, false};
        return fail("invalid type: " + describe_value_found(text.substr(start, end - start)) +
                    ", expected an object" + json_scan::place_text(text, err));
    }
    return read_record<R>(text.data(), text.size(), text.size());
}

}  // namespace

Result<XtreamMovie> XtreamMovie::from_item_text(std::string_view text) { return record_from_text<XtreamMovie>(text); }
Result<XtreamLive> XtreamLive::from_item_text(std::string_view text) { return record_from_text<XtreamLive>(text); }
Result<XtreamSeries> XtreamSeries::from_item_text(std::string_view text) { return record_from_text<XtreamSeries>(text); }
Result<XtreamCategory> XtreamCategory::from_item_text(std::string_view text) {
    return record_from_text<XtreamCategory>(text);
}

}  // namespace zoq
