// Ratios against the engine's own variant, printed after the benchmarks' table.
//
// A benchmark file states, for each reference variant, the part of its benchmark's name that the
// engine's variant has in its place ("BM_pmr_" -> "BM_scoped_"). When both ran, the summary
// prints the reference's time per iteration over the engine's: above 1, the engine is faster.
// With --benchmark_repetitions the ratio is taken between the medians, since one repetition on a
// shared machine says little; the mean, deviation and spread aggregates are left out.
// Rules are added during static initialisation, before main; nothing here is thread-safe.
#pragma once

#include <benchmark/benchmark.h>
#include <initializer_list>
#include <map>
#include <string>

namespace korvalin::bench {

struct RatioRule {
    const char* reference;
    const char* engine;
};

// Returns true, so that a file can add its rules as the initialiser of a constant.
bool add_ratio_rules(std::initializer_list<RatioRule> rules);

// The console table, then "Ratios" with one line per pair that ran.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::map<std::string, double> seconds_per_iteration_;
    std::map<std::string, double> median_seconds_per_iteration_;
};

} // namespace korvalin::bench
