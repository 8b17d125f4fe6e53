#include "foundation/fatal_error.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/types.h"
#include "platform/os/crash_signals.h"
#include "platform/os/process.h"

#include <atomic>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace korvalin {

namespace {

constexpr const char* fatal_caption = "Fatal Error!";
std::atomic<bool> ending{false};
FatalErrorPresenter fatal_presenter = nullptr;
std::atomic<FatalErrorReport> fatal_report{nullptr};
std::atomic<u8> running_flag{0};

constexpr u32 message_buffer_count = 16;
constexpr u32 message_buffer_size = 2048;
constexpr u32 largest_message = 0x80000; // bytes with the NUL; longer texts are only cut
constexpr u32 message_head = 1008;
constexpr u32 message_tail = 1024;

struct MessageRing {
    Mutex lock;
    u32 next = 0;
    char buffers[message_buffer_count][message_buffer_size];
};

MessageRing& message_ring() {
    static MessageRing ring;
    return ring;
}

// Joins the head and tail of a text that does not fit a message buffer. The full text is
// formatted once more into the thread's scratch memory; without that memory (before the allocator
// set exists, or when it is exhausted) the cut text stays.
void shorten_message(char* buffer, i32 length, const char* format, va_list arguments) {
    if (u32(length) + 1 > largest_message)
        return;
    ScopedTempAllocator temporary(thread_temp_pool());
    char* text = static_cast<char*>(temporary.allocate(u32(length) + 1, 4).pointer);
    if (!text)
        return;
    if (std::vsnprintf(text, u32(length) + 1, format, arguments) == length)
        std::snprintf(buffer, message_buffer_size, "%.*s\n\n[...]\n\n%s", int(message_head), text,
                      text + length - message_tail);
}

[[noreturn]] void end_with_fatal_error(const char* cause, const char* format, va_list arguments) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, arguments);

    os::write_stderr_signal_safe(fatal_caption);
    os::write_stderr_signal_safe("\n");
    if (cause) {
        os::write_stderr_signal_safe(cause);
        os::write_stderr_signal_safe("\n");
    }
    os::write_stderr_signal_safe(text);
    os::write_stderr_signal_safe("\n");
    if (FatalErrorReport report = fatal_report.load())
        report(cause ? cause : text);
    if (fatal_presenter)
        fatal_presenter(fatal_caption, text);
    fatal_exit();
}

} // namespace

void show_fatal_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    end_with_fatal_error(nullptr, format, arguments);
}

void show_fatal_error_caused_by(const char* cause, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    end_with_fatal_error(cause, format, arguments);
}

void fatal_exit() {
    running_flag.store(0);
    if (os::debugger_attached())
        os::debug_break();
    if (ending.exchange(true)) {
        // Another thread is ending the process; this one must not end it a second time.
        for (;;)
            os::sleep_milliseconds(1000);
    }
    // Whatever threads still run (a movie's decoder, the pool, the render thread) keep running
    // until the process is gone: static destructors must not free what they use, and
    // std::thread objects still joinable must not be destroyed (that aborts). quick_exit runs
    // only the handlers registered for it (the terminal's mode) and neither destructors nor
    // atexit handlers, nor, in sanitizer builds, the leak check, which would report what the
    // running threads still hold.
    std::fflush(nullptr);
    std::quick_exit(1);
}

const char* format_message(const char* format, ...) {
    MessageRing& ring = message_ring();
    ScopedLock hold(ring.lock);
    char* buffer = ring.buffers[ring.next];
    ring.next = (ring.next + 1) % message_buffer_count;

    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    i32 length = std::vsnprintf(buffer, message_buffer_size, format, arguments);
    if (length < 0)
        buffer[0] = 0;
    else if (u32(length) >= message_buffer_size)
        shorten_message(buffer, length, format, again);
    va_end(again);
    va_end(arguments);
    return buffer;
}

bool engine_running() {
    return running_flag.load() != 0;
}

void set_engine_running(bool running) {
    running_flag.store(running ? 1 : 0);
}

void set_fatal_error_presenter(FatalErrorPresenter presenter) {
    fatal_presenter = presenter;
}

void set_fatal_error_report(FatalErrorReport report) {
    fatal_report.store(report);
}

} // namespace korvalin
