/*
 * Carries the process from its command line to its exit code. run_application creates the console
 * and reads the arguments into options, then either prints the version or hands the options to
 * run_game. run_game sets process-wide timer and power state, runs the application between them,
 * and puts both back.
 */
#include "application/run_application.h"

#include "application/application.h"
#include "application/application_options.h"
#include "application/script_game.h"
#include "application/system_information.h"
#include "foundation/console.h"
#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/process.h"

#include <cstdio>

namespace korvalin {

const char* build_identifier() {
    return "20148";
}

namespace {

// Polls with no time limit. The sleep comes before the test, so even an attached debugger costs
// one wait of 100 ms.
void wait_for_debugger() {
    do {
        os::sleep_milliseconds(100);
    } while (!os::debugger_attached());
}

void run_game(ApplicationOptions& options) {
    if (options.hold)
        wait_for_debugger();
    seed_global_random(random_seed());
    // Asks for one-millisecond timer resolution; each request must be matched by an end call with
    // the same value, as below.
    os::begin_timer_period(1);
    os::set_thread_execution_state(os::execution_state_continuous |
                                   os::execution_state_system_required);

    Application* application =
        make_object<Application>(static_allocator(), options, &create_script_game);
    // If the application cannot be made, the run is skipped but the restoring steps below still
    // happen.
    if (application) {
        application->run();
        delete_object(static_allocator(), application);
    }

    // The continuous flag alone drops the earlier demand that the system stay awake.
    os::set_thread_execution_state(os::execution_state_continuous);
    os::end_timer_period(1);
    destroy_console();
}

} // namespace

int run_application() {
    create_console();
    Array<String> arguments(default_allocator());
    command_line_arguments(arguments);
    {
        ApplicationOptions options(arguments);
        build_system_info(options.rendering);
        if (options.print_version) {
            const char* build = build_identifier();
            std::printf("Version: %s\n", build[0] ? build : "Unknown");
            std::fflush(stdout);
        } else {
            run_game(options);
        }
    }
    // The block above has ended, so the options built from these arguments are already destroyed.
    arguments.set_capacity(0);
    return 0;
}

} // namespace korvalin
