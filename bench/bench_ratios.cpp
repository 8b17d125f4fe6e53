#include "bench/bench_ratios.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

namespace korvalin::bench {

namespace {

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
        if (!run.error_occurred && run.iterations > 0)
            seconds_per_iteration_[run.benchmark_name()] =
                run.real_accumulated_time / double(run.iterations);
    }
}

void RatioReporter::Finalize() {
    bool printed_title = false;
    for (const auto& [name, seconds] : seconds_per_iteration_) {
        for (const RatioRule& rule : rules()) {
            std::string::size_type at = name.find(rule.reference);
            if (at == std::string::npos)
                continue;
            std::string engine_name =
                name.substr(0, at) + rule.engine + name.substr(at + std::strlen(rule.reference));
            auto engine = seconds_per_iteration_.find(engine_name);
            if (engine == seconds_per_iteration_.end() || engine->second <= 0)
                continue;
            if (!printed_title) {
                GetOutputStream() << "\nRatios: reference time / engine time per iteration "
                                     "(above 1: the engine is faster)\n";
                printed_title = true;
            }
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%8.2f", seconds / engine->second);
            GetOutputStream() << ratio << "  " << name << " vs " << engine_name << "\n";
            break;
        }
    }
    ConsoleReporter::Finalize();
}

} // namespace korvalin::bench
