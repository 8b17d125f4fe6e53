/*
 * Formats messages and hands them to a single process-wide sink, with one mutex guarding both the
 * choice of sink and its use. The choice is made late: the first log_info reads the environment
 * unless set_log_sink has already decided, and the result is then kept.
 */
#include "foundation/log.h"

#include "foundation/threads/mutex.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

void stderr_sink(void*, const char* system, const char* message) {
    std::fprintf(stderr, "[%s] %s\n", system, message);
}

LogSink default_sink() {
    const char* setting = std::getenv("KORVALIN_LOG");
    return setting && std::strcmp(setting, "1") == 0 ? stderr_sink : nullptr;
}

struct LogState {
    Mutex lock;
    bool chosen = false;
    LogSink sink = nullptr;
    void* user = nullptr;
};

LogState& log_state() {
    // Built on first use, so logging also works from other static initialisers.
    static LogState state;
    return state;
}

} // namespace

void log_info(const char* system, const char* format, ...) {
    LogState& state = log_state();
    ScopedLock hold(state.lock);
    if (!state.chosen) {
        state.sink = default_sink();
        state.chosen = true;
    }
    // Without a sink the message is dropped before any formatting is done.
    if (!state.sink)
        return;
    char message[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    state.sink(state.user, system, message);
}

LogSink set_log_sink(LogSink sink, void* user, void** previous_user) {
    LogState& state = log_state();
    ScopedLock hold(state.lock);
    // Before the first message no sink is stored yet, so the default is worked out here for the
    // caller to restore later.
    LogSink previous = state.chosen ? state.sink : default_sink();
    if (previous_user)
        *previous_user = state.user;
    state.sink = sink ? sink : default_sink();
    state.user = sink ? user : nullptr;
    state.chosen = true;
    return previous;
}

} // namespace korvalin
