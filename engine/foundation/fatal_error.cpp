#include "foundation/fatal_error.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/types.h"
#include "platform/os/crash_signals.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"

#include <atomic>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace korvalin {

namespace {

constexpr const char* fatal_caption = "Fatal Error!";
// Static initialisation runs on the thread that started the process, before any other exists.
const u32 main_thread_id = os::current_thread_id();
std::atomic<bool> ending{false};
FatalErrorPresenter fatal_presenter = nullptr;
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
    bool main_thread = os::current_thread_id() == main_thread_id;
    if (ending.exchange(true) && !main_thread) {
        // Another thread is ending the process; this one must not run exit handlers beside it.
        for (;;)
            os::sleep_milliseconds(1000);
    }
    if (main_thread)
        std::exit(1);
    std::fflush(nullptr);
    os::exit_now(1);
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

} // namespace korvalin
