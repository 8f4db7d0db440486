// Small helpers the two player benchmarks share: a whole file read, the load
// average printed beside each round, and the median of a round's figures.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zoq::bench {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The 1- and 5-minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
    std::istringstream in(read_all("/proc/loadavg"));
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// -1 for no figures.
inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace zoq::bench
