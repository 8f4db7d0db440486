// The XMLTV time of a Unix time, in UTC: "YYYYMMDDhhmmss +0000", for the
// guides the benchmarks generate.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace zoq::bench {

inline std::string xmltv_stamp(std::int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

}  // namespace zoq::bench
