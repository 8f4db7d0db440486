// XMLTV time values ("20240101120000 +0100") to Unix seconds. Pure functions:
// no state, no logging; every failure is a returned text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zoq::guide {

// Seconds since 1970-01-01 00:00:00 UTC, or the reason the text is not a time.
Result<std::int64_t> parse_xmltv_time(std::string_view text);

// One fixed-width decimal field [first, end) of `part`; failures read
// "Invalid {field} in '{message_text}'".
Result<std::int32_t> parse_time_field(std::string_view part, std::size_t first, std::size_t end,
                                      std::string_view field, std::string_view message_text);

// "+HHMM" / "-HHMM" to seconds east of UTC (HH at most 14, MM at most 59).
Result<std::int64_t> parse_tz_offset(std::string_view offset);

// Days since 1970-01-01 in the proleptic Gregorian calendar (negative before).
std::int32_t days_from_civil(std::int32_t y, std::int32_t m, std::int32_t d);

}  // namespace zoq::guide
