// XMLTV time values; see the header.
#include "guide/xmltv_time.hpp"

#include "unicode/text.hpp"

namespace zoq::guide {
namespace {

// Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
bool is_leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12 because it indexes the table directly; parse_xmltv_time tests the month
// before it calls this.
std::int32_t days_in_month(std::int32_t y, std::int32_t m) {
    static constexpr std::int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && is_leap(y)) return 29;
    return kDays[m - 1];
}

// False only on a UTF-8 continuation byte (10xxxxxx). Positions at or past the end count as
// boundaries, so parse_time_field compares `end` with the size itself.
bool is_char_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string quoted(std::string_view prefix, std::string_view text) {
    return std::string(prefix) + "'" + std::string(text) + "'";
}

}  // namespace

std::int32_t days_from_civil(std::int32_t y, std::int32_t m, std::int32_t d) {
    // Years are counted from March, which puts the leap day last and lets one formula give the
    // days before each month. 1970-01-01 becomes year 1969, month 10: era 4, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 is 0.
    if (m <= 2) {
        y -= 1;
        m += 9;
    } else {
        m -= 3;
    }
    // Integer division truncates toward zero, so negative years are shifted by 399 to round down:
    // January of year 0 is year -1 here, giving era -1 and yoe 399.
    const std::int32_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int32_t yoe = y - era * 400;
    const std::int32_t doy = (153 * m + 2) / 5 + d - 1;
    const std::int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Result<std::int32_t> parse_time_field(std::string_view part, std::size_t first, std::size_t end,
                                      std::string_view field, std::string_view message_text) {
    auto failure = [&] { return fail("Invalid " + std::string(field) + " in '" + std::string(message_text) + "'"); };
    if (end < first || end > part.size() || !is_char_boundary(part, first) || !is_char_boundary(part, end))
        return failure();
    if (first == end) return failure();
    std::int32_t value = 0;
    for (std::size_t i = first; i < end; ++i) {
        char c = part[i];
        if (c < '0' || c > '9') return failure();
        // Nine digits fit in 32 bits; the callers here pass at most four.
        value = value * 10 + (c - '0');
    }
    return value;
}

Result<std::int64_t> parse_tz_offset(std::string_view offset) {
    std::int64_t sign;
    if (!offset.empty() && offset[0] == '+')
        sign = 1;
    else if (!offset.empty() && offset[0] == '-')
        sign = -1;
    else
        return fail(quoted("Invalid timezone offset: ", offset));
    // An offset too short for its fields, such as "+1", fails inside parse_time_field. "+0530"
    // gives 5 * 3600 + 30 * 60 = 19800 and "-0330" gives -12600.
    auto hours = parse_time_field(offset, 1, 3, "offset hours", offset);
    if (!hours) return hours.err();
    auto minutes = parse_time_field(offset, 3, 5, "offset minutes", offset);
    if (!minutes) return minutes.err();
    if (*hours > 14 || *minutes > 59) return fail(quoted("Invalid timezone offset: ", offset));
    return sign * (static_cast<std::int64_t>(*hours) * 3600 + static_cast<std::int64_t>(*minutes) * 60);
}

Result<std::int64_t> parse_xmltv_time(std::string_view raw) {
    const std::string_view text = unicode::trim_unicode_space(raw);
    if (text.empty()) return fail("Empty timestamp");
    std::string_view part = text;
    std::string_view offset;
    if (std::size_t space = text.find(' '); space != std::string_view::npos) {
        part = text.substr(0, space);
        offset = unicode::trim_unicode_space(text.substr(space + 1));
    }
    bool ascii = true;
    for (char c : part)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (part.size() < 12 || !ascii) return fail(quoted("Invalid timestamp: ", part));

    struct Field {
        std::size_t first, end;
        const char* name;
    };
    static constexpr Field kFields[] = {{0, 4, "year"}, {4, 6, "month"}, {6, 8, "day"},
                                        {8, 10, "hour"}, {10, 12, "minute"}, {12, 14, "second"}};
    std::int32_t values[6] = {0, 0, 0, 0, 0, 0};
    // With 12 or 13 characters the seconds are not read and stay 0.
    const std::size_t fields = part.size() >= 14 ? 6 : 5;
    for (std::size_t i = 0; i < fields; ++i) {
        auto v = parse_time_field(part, kFields[i].first, kFields[i].end, kFields[i].name, text);
        if (!v) return v.err();
        values[i] = *v;
    }
    const auto [year, month, day, hour, minute, second] = values;
    // The month is tested first so that the short circuit keeps days_in_month inside its table.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return fail(quoted("Invalid date in ", text));
    // Second 60 admits a leap second; it yields the same value as second 0 of the next minute.
    if (hour > 23 || minute > 59 || second > 60) return fail(quoted("Invalid time in ", text));
    const std::int64_t days = days_from_civil(year, month, day);
    std::int64_t tz = 0;
    if (!offset.empty()) {
        auto parsed = parse_tz_offset(offset);
        if (!parsed) return parsed.err();
        tz = *parsed;
    }
    // Local time minus its offset is UTC; without an offset the time counts as UTC.
    // "20240101120000 +0100" is 19723 days: 1704067200 + 43200 - 3600 = 1704106800.
    return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second -
           tz;
}

}  // namespace zoq::guide
