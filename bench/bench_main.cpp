// Benchmarks run inside the engine's allocator set, with the "thread" allocator the application
// makes, as the program does.
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    korvalin::memory_startup();
    korvalin::create_thread_allocator();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    korvalin::destroy_thread_allocator();
    korvalin::memory_shutdown();
    return 0;
}
