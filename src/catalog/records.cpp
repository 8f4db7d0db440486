// The value conversions of the Xtream records: the texts of numbers and the
// lenient integer, decimal and float readings of loosely typed fields. The
// records are read from a panel's JSON by the readers of xtream_json/.
#include "catalog/records.hpp"
#include "unicode/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace zoq::catalog {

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

std::optional<std::int64_t> parse_signed_digits(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t.front() == '+' || t.front() == '-') {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // The magnitude, bounded by that of the most negative value (no copy of
    // the text: every catalogue write reads several numbers per record).
    const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (limit - digit) / 10) return std::nullopt;  // out of range
        v = v * 10 + digit;
    }
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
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
        std::string_view t = unicode::trim_unicode_space(*s);
        if (auto v = parse_signed_digits(t)) return v;
        if (auto d = parse_float_text(t)) return whole_float(*d);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zoq::catalog
