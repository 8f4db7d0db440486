// The figures a benchmark keeps for the summary it prints after its runs: the
// wall time of each run, in seconds, under the run's name, and the figures the
// benchmark stores itself.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zoq::bench {

inline std::map<std::string, double>& figures() {
    static std::map<std::string, double> kept;
    return kept;
}

// The first figure whose name starts with `prefix` (a run's name goes on with
// its arguments); 0 when there is none.
inline double figure(const std::string& prefix) {
    for (const auto& [name, value] : figures())
        if (name.rfind(prefix, 0) == 0) return value;
    return 0;
}

// Prints the runs as the console reporter does and keeps each run's wall time;
// with `keep_counters`, also each counter's value under the counter's name.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    explicit FigureReporter(bool keep_counters = false) : keep_counters_(keep_counters) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            figures()[r.benchmark_name()] = r.GetAdjustedRealTime() / 1000.0;  // the unit is ms
            if (keep_counters_)
                for (const auto& [name, counter] : r.counters) figures()[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    bool keep_counters_;
};

}  // namespace zoq::bench
