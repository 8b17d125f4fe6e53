/*
 * Formats each message into a local buffer, then counts it and passes it to the current sink while
 * holding one lock.
 */
#include "platform/d3d11/messages.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace korvalin::d3d11 {

namespace {

void to_standard_error(void*, const char* text) {
    std::fprintf(stderr, "d3d11: %s\n", text);
}

struct Sink {
    std::mutex lock;
    MessageSink sink = to_standard_error;
    void* user = nullptr;
    uint64_t count = 0;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

} // namespace

void set_message_sink(MessageSink function, void* user) {
    Sink& s = sink();
    std::lock_guard guard(s.lock);
    s.sink = function ? function : to_standard_error;
    s.user = function ? user : nullptr;
}

void report(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Longer messages are cut to 1023 characters and a terminator.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    Sink& s = sink();
    std::lock_guard guard(s.lock);
    ++s.count;
    // The lock is still held and is not recursive, so a sink must not call back into report,
    // set_message_sink or message_count.
    s.sink(s.user, text);
}

uint64_t message_count() {
    Sink& s = sink();
    std::lock_guard guard(s.lock);
    return s.count;
}

} // namespace korvalin::d3d11
