// Reading a test page's report in a window test.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace zoq::test {

// Expects the report to hold every named check, each passed; log is shown
// when no report came.
inline void expect_checks(const nlohmann::json& report, const std::vector<std::string>& expected,
                          const std::string& log) {
    ASSERT_TRUE(report.is_object()) << "no report from the test page\n" << log;
    std::vector<std::string> names;
    for (const auto& c : report["results"]) {
        names.push_back(c.value("name", ""));
        EXPECT_TRUE(c.value("ok", false)) << c.dump();
    }
    for (const auto& name : expected)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "check not run: " << name;
}

// The detail of the report's check named after its phase (what a page sends at a stop).
inline nlohmann::json detail_of(const nlohmann::json& report, const std::string& phase) {
    for (const auto& c : report["results"])
        if (c.value("name", "") == phase) return c["detail"];
    return nlohmann::json();
}

}  // namespace zoq::test

// Fails when the page ended before reaching the phase, showing its checks
// (a `program` in scope gives its output when no report came).
#define ASSERT_PHASE(report, phase)                                            \
    ASSERT_TRUE(report.is_object()) << "no report\n" << program.stderr_text(); \
    ASSERT_EQ(report.value("phase", ""), phase) << report.dump(2)
