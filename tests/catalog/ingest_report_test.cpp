// The ingestion report as the page receives it: every key, in its order, with
// the value of its field (the page reads the reply as text, so the order and
// the number forms are part of the reply).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "catalog/ingest_report.hpp"

namespace zoq::catalog {
namespace {

TEST(IngestReportJson, KeysInOrderWithTheirFields) {
    IngestReport filled;
    filled.movies_count = 1;
    filled.series_count = 2;
    filled.live_count = 3;
    filled.categories_count = 4;
    filled.duration_ms = std::numeric_limits<std::uint64_t>::max();
    filled.partial = true;
    filled.failed_endpoints = {"live"};
    filled.too_large_endpoints = {"movies", "series"};
    filled.logs = {"✓ movies OK (2 items)", "\"quoted\"\n"};
    filled.progress_relinks = {{9007199254740993, 8}, {-1, std::numeric_limits<std::int64_t>::max()}};

    const struct {
        const char* name;
        IngestReport report;
        std::string json;
    } cases[] = {
        {"filled", filled,
         R"({"movies_count":1,"series_count":2,"live_count":3,"categories_count":4,)"
         R"("duration_ms":18446744073709551615,"partial":true,"failed_endpoints":["live"],)"
         R"J("too_large_endpoints":["movies","series"],"logs":["✓ movies OK (2 items)","\"quoted\"\n"],)J"
         R"("progress_relinks":[{"from":9007199254740993,"to":8},{"from":-1,"to":9223372036854775807}]})"},
        {"empty", IngestReport{},
         R"({"movies_count":0,"series_count":0,"live_count":0,"categories_count":0,"duration_ms":0,)"
         R"("partial":false,"failed_endpoints":[],"too_large_endpoints":[],"logs":[],"progress_relinks":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.report.to_json().dump(), c.json) << c.name;
    EXPECT_EQ(progress_relinks_json({}).dump(), "[]");
}

}  // namespace
}  // namespace zoq::catalog
