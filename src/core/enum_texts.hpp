// The texts of an enum's values as one table per enum: a row per value with
// its texts (a report's word, a log's word, a table name), looked up by value
// and, where a text is read back, by text. A row type has a `value` member and
// one member per text; a table lists every value of its enum.
//
// e.g.  constexpr EnumText<SqlType> kSqlTypeNames[] = {{SqlType::Text, "TEXT"}, ...};
//       enum_text(kSqlTypeNames, type)  ->  "TEXT"
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace zoq::core {

// A row of an enum with one text per value.
template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

// The row of `value`. The first row also answers for a value the table lacks
// (a number cast to the enum), so a table starts with its enum's default.
template <class Row, std::size_t N, class E>
constexpr const Row& enum_row(const Row (&rows)[N], E value) {
    for (const Row& r : rows)
        if (r.value == value) return r;
    return rows[0];
}

// The value of the first row whose text member `text` matches `name` under
// `same` (exact by default), or nothing.
template <class Row, std::size_t N, class Same = std::equal_to<>>
constexpr std::optional<decltype(Row::value)> enum_value(const Row (&rows)[N], std::string_view Row::*text,
                                                         std::string_view name, Same same = {}) {
    for (const Row& r : rows)
        if (same(r.*text, name)) return r.value;
    return std::nullopt;
}

template <class E, std::size_t N>
constexpr std::string_view enum_text(const EnumText<E> (&rows)[N], E value) {
    return enum_row(rows, value).text;
}

template <class E, std::size_t N, class Same = std::equal_to<>>
constexpr std::optional<E> enum_named(const EnumText<E> (&rows)[N], std::string_view name, Same same = {}) {
    return enum_value(rows, &EnumText<E>::text, name, same);
}

}  // namespace zoq::core
