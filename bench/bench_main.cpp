// Benchmarks run inside the engine's allocator set, with the "thread" allocator the application
// makes, as the program does, and end with the ratios of each reference variant to the engine's.
#include "bench/bench_ratios.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    korvalin::memory_startup();
    korvalin::create_thread_allocator();
    korvalin::bench::RatioReporter reporter(isatty(STDOUT_FILENO)
                                                ? benchmark::ConsoleReporter::OO_Color
                                                : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    korvalin::destroy_thread_allocator();
    korvalin::memory_shutdown();
    return 0;
}
