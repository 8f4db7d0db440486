// The value conversions of the Xtream records: the lenient integer reading of
// ids and numeric fields, from numbers and from texts.
#include <gtest/gtest.h>

#include <limits>

#include "catalog/records.hpp"

namespace zoq::catalog {
namespace {

TEST(LenientInteger, Table) {
    using V = JsonScalar::Value;
    struct Case {
        JsonScalar value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {JsonScalar(V(std::string("42"))), 42},
        {JsonScalar(V(std::string(" 42\t"))), 42},
        {JsonScalar(V(std::string("\xC2\xA0" "42"))), 42},  // no-break space is white space
        {JsonScalar(V(std::uint64_t{42})), 42},
        {JsonScalar(V(42.0)), 42},
        {JsonScalar(V(std::string("1e3"))), 1000},
        {JsonScalar(V(std::string("-7"))), -7},
        {JsonScalar(V(std::string("+7"))), 7},
        {JsonScalar(V(std::string("4.5"))), std::nullopt},
        {JsonScalar(V(4.5)), std::nullopt},
        {JsonScalar(V(std::string("abc"))), std::nullopt},
        {JsonScalar(V(std::string(""))), std::nullopt},
        {JsonScalar(V(std::string("+"))), std::nullopt},
        {JsonScalar(V(true)), std::nullopt},
        {JsonScalar(), std::nullopt},
        {JsonScalar(V(std::numeric_limits<std::uint64_t>::max())), std::nullopt},
        {JsonScalar(V(9.5e15)), std::nullopt},
        {JsonScalar(V(std::string("inf"))), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_value_to_i64(c.value), c.expected) << number_text(c.value);
}

}  // namespace
}  // namespace zoq::catalog
