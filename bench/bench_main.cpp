// Benchmarks run inside the engine's allocator set, as the program does.
#include "foundation/memory/memory_globals.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    korvalin::memory_startup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    korvalin::memory_shutdown();
    return 0;
}
