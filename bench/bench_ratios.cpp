/*
 * Collects the time per iteration of each benchmark as its runs are reported, then pairs the names
 * by text substitution and prints the ratios. The rules sit in one list that other files fill
 * before main. ReportRuns fills two maps keyed by run name, one for plain runs and one for
 * medians, and Finalize merges them before it looks up a pair, so it must come after the last
 * report.
 */
#include "bench/bench_ratios.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::bench {

namespace {

// A static inside the function is constructed on first use, so constants in other files can add
// rules whatever order the files are initialised in.
std::vector<RatioRule>& rules() {
    static std::vector<RatioRule> all;
    return all;
}

} // namespace

bool add_ratio_rules(std::initializer_list<RatioRule> added) {
    rules().insert(rules().end(), added.begin(), added.end());
    return true;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred || run.iterations <= 0)
            continue;
        // The accumulated time covers the whole run, hence the division; the test above keeps the
        // divisor positive.
        double seconds = run.real_accumulated_time / double(run.iterations);
        if (run.run_type != Run::RT_Aggregate)
            seconds_per_iteration_[run.run_name.str()] = seconds;
        else if (run.aggregate_name == "median")
            median_seconds_per_iteration_[run.run_name.str()] = seconds;
    }
}

void RatioReporter::Finalize() {
    // A median, where repetitions gave one, stands in for the last repetition's time.
    for (const auto& [name, seconds] : median_seconds_per_iteration_)
        seconds_per_iteration_[name] = seconds;
    bool printed_title = false;
    // Every rule that pairs a reference line is printed, each pair once.
    std::set<std::pair<std::string, std::string>> printed;
    for (const auto& [name, seconds] : seconds_per_iteration_) {
        for (const RatioRule& rule : rules()) {
            std::string::size_type at = name.find(rule.reference);
            if (at == std::string::npos)
                continue;
            std::string engine_name =
                name.substr(0, at) + rule.engine + name.substr(at + std::strlen(rule.reference));
            auto engine = seconds_per_iteration_.find(engine_name);
            // The emplace stands last so that a pair is marked as printed only once its engine
            // time is known to be usable. A rule can also match inside a longer name:
            // "BM_field_bytes_read" turns "BM_field_bytes_read_run" into "BM_field_run_read_run",
            // which no benchmark has, so the lookup drops it.
            if (engine == seconds_per_iteration_.end() || engine->second <= 0 ||
                !printed.emplace(name, engine_name).second)
                continue;
            if (!printed_title) {
                GetOutputStream() << "\nRatios: reference time / engine time per iteration"
                                  << (median_seconds_per_iteration_.empty() ? "" : ", medians")
                                  << " (above 1: the engine is faster)\n";
                printed_title = true;
            }
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%8.2f", seconds / engine->second);
            GetOutputStream() << ratio << "  " << name << " vs " << engine_name << "\n";
        }
    }
    ConsoleReporter::Finalize();
}

} // namespace korvalin::bench
