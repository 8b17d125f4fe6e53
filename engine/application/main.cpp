// The process entry: crash handling and the memory system around the run.
#include "application/run_application.h"
#include "foundation/memory/memory_globals.h"
#include "steam/crash_handlers.h"

int main() {
    korvalin::install_crash_handlers();
    korvalin::memory_startup();
    int result = korvalin::run_application();
    korvalin::memory_shutdown();
    korvalin::remove_crash_handlers();
    return result;
}
