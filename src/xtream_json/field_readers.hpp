// Internal to the Xtream JSON readers: the pieces that the record readers and
// the list readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>

#include "catalog/records.hpp"
#include "xtream_json/record_text.hpp"  // LOOSE_FIELD_DROPPED

namespace zoq::xtream_json::json_scan {
struct Member;
}  // namespace zoq::xtream_json::json_scan

namespace zoq::xtream_json::parser_detail {

// Reads one record from an entry text already checked by the scanner; at
// least `readable` bytes from `text` may be read (padding for simdjson).
template <class R>
Result<R> read_record(const char* text, std::size_t len, std::size_t readable);

// The same record from the members of the entry's object that the scanner
// noted while it validated the entry (indices into data), written into rec (a
// default record); false when the entry is refused. Entries nested deeper than
// kMemberReaderDepth are left to read_record, whose parser bounds its depth.
template <class R>
bool read_record_from_members(const char* data, std::span<const json_scan::Member> members, R& rec);
inline constexpr std::size_t kMemberReaderDepth = 512;

// A validated JSON number token as a scalar: integers within 64 bits keep
// their kind, everything else (and -0) is floating point.
catalog::JsonScalar scalar_from_number_token(std::string_view token);

// How the JSON reader names a value that is not of the expected kind:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x".
std::string describe_value_found(std::string_view value_text);

}  // namespace zoq::xtream_json::parser_detail
