// The XMLTV time of a Unix time, for the guide documents that tests and
// benchmarks build.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace zoq::test {

// "YYYYMMDDHHMMSS +0000" of a Unix time.
inline std::string xmltv_time(std::int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

}  // namespace zoq::test
