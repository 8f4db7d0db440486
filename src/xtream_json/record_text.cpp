// Lone list entries read from their text (record_from_item_text): the text is first
// checked by the validating scanner (json_scanner.hpp), then its fields are
// read by read_record (record_reader.cpp, on simdjson's on-demand parser).
// Also the scalar of a number token and the per-thread flag of the loose
// field readers.
#include "xtream_json/record_text.hpp"
#include "xtream_json/field_readers.hpp"
#include "xtream_json/json_scanner.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zoq::xtream_json {

thread_local bool LOOSE_FIELD_DROPPED = false;

namespace parser_detail {

catalog::JsonScalar scalar_from_number_token(std::string_view tok) {
    while (!tok.empty() && json_scan::is_ws(tok.back())) tok.remove_suffix(1);
    // A plain loop: find_first_of looks each byte up in the set with a call.
    const bool floating =
        std::any_of(tok.begin(), tok.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; }) || tok == "-0";
    if (!floating) {
        if (tok.front() == '-') {
            std::int64_t v = 0;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec == std::errc() && r.ptr == tok.data() + tok.size())
                return catalog::JsonScalar(catalog::JsonScalar::Value(v));
        } else {
            std::uint64_t v = 0;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec == std::errc() && r.ptr == tok.data() + tok.size())
                return catalog::JsonScalar(catalog::JsonScalar::Value(v));
        }
    }
    double d = 0;
    std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (!floating) {
        // An integer beyond 64 bits: the nearest double, as the reader gives it.
        std::string s(tok);
        d = std::strtod(s.c_str(), nullptr);
    }
    return catalog::JsonScalar(catalog::JsonScalar::Value(d));
}

}  // namespace parser_detail

using namespace parser_detail;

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

template <class R>
Result<R> record_from_item_text(std::string_view text) {
    return record_from_text<R>(text);
}

template Result<catalog::XtreamMovie> record_from_item_text<catalog::XtreamMovie>(std::string_view);
template Result<catalog::XtreamLive> record_from_item_text<catalog::XtreamLive>(std::string_view);
template Result<catalog::XtreamSeries> record_from_item_text<catalog::XtreamSeries>(std::string_view);
template Result<catalog::XtreamCategory> record_from_item_text<catalog::XtreamCategory>(std::string_view);

}  // namespace zoq::xtream_json
