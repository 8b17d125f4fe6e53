#include "foundation/console.h"

#include "foundation/memory/memory_globals.h"
#include "platform/os/console.h"

#include <atomic>
#include <cstring>

namespace korvalin {

namespace {

Console* current_console = nullptr;

// Set from a signal handler: the store must be a single lock-free operation.
std::atomic<int> quit_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first request asks the frame loop to end the program. A second one means the first went
// unheard (a script stuck in a loop, an error handler stuck in a value's __tostring): the process
// ends at once, as the signal's default action would have ended it.
void on_quit_signal(int signal) {
    if (quit_flag.exchange(1, std::memory_order_relaxed) != 0)
        os::end_process_by_signal(signal);
}

constexpr u32 replacement_character = 0xFFFD;

bool is_high_surrogate(u32 unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(u32 unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
u32 combine_surrogates(u32 high, u32 low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Writes code_point as UTF-8 (a surrogate as U+FFFD) and returns the byte count, 1 to 4.
u32 encode_utf8(u32 code_point, char* out) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF)
        code_point = replacement_character;
    if (code_point < 0x80) {
        out[0] = char(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = char(0xC0 | code_point >> 6);
        out[1] = char(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = char(0xE0 | code_point >> 12);
        out[1] = char(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = char(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | code_point >> 18);
    out[1] = char(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = char(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = char(0x80 | (code_point & 0x3F));
    return 4;
}

// Writes one UTF-16 unit, surrogates included, as one to three UTF-8 bytes.
u32 encode_unit(u16 unit, char* out) {
    if (unit < 0x80) {
        out[0] = char(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = char(0xC0 | unit >> 6);
        out[1] = char(0x80 | (unit & 0x3F));
        return 2;
    }
    out[0] = char(0xE0 | unit >> 12);
    out[1] = char(0x80 | ((unit >> 6) & 0x3F));
    out[2] = char(0x80 | (unit & 0x3F));
    return 3;
}

u32 emit_code_point(u32 code_point, u16* out) {
    if (code_point < 0x10000) {
        out[0] = u16(code_point);
        return 1;
    }
    code_point -= 0x10000;
    out[0] = u16(0xD800 + (code_point >> 10));
    out[1] = u16(0xDC00 + (code_point & 0x3FF));
    return 2;
}

u32 sequence_length(u8 lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

u32 decode_sequence(const u8* bytes, u32 length) {
    u32 code_point = bytes[0] & (0x7F >> length);
    for (u32 i = 1; i < length; ++i)
        code_point = code_point << 6 | (bytes[i] & 0x3F);
    static constexpr u32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = code_point >= smallest[length] && code_point <= 0x10FFFF &&
                 !(code_point >= 0xD800 && code_point <= 0xDFFF);
    return valid ? code_point : replacement_character;
}

u32 terminal_key_source(void* user, u16* units, u32 capacity) {
    if (capacity <= 3)
        return 0;
    u8 bytes[256];
    u32 wanted = capacity - 3 < sizeof bytes ? capacity - 3 : u32(sizeof bytes);
    u32 count = os::read_terminal_keys(bytes, wanted);
    return static_cast<Console*>(user)->decoder.decode(bytes, count, units);
}

} // namespace

u32 TerminalKeyDecoder::decode(const u8* bytes, u32 count, u16* out) {
    u32 written = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 b = bytes[i];
        if (escape == 1) {
            escape = b == '[' ? 2 : b == 'O' ? 3 : 0;
            if (escape != 0)
                continue;
            // ESC before any other key is Alt held with it: the key counts.
        } else if (escape == 2) {
            if (b >= 0x40 && b <= 0x7E)
                escape = 0;
            continue;
        } else if (escape == 3) {
            escape = 0;
            continue;
        }
        if (pending_count > 0) {
            if ((b & 0xC0) == 0x80) {
                pending[pending_count++] = b;
                u32 length = sequence_length(pending[0]);
                if (pending_count == length) {
                    written += emit_code_point(decode_sequence(pending, length), out + written);
                    pending_count = 0;
                }
                continue;
            }
            out[written++] = u16(replacement_character);
            pending_count = 0;
        }
        if (b == 27) {
            escape = 1;
        } else if (b < 0x80) {
            out[written++] = b == 127 ? 8 : b == 10 ? 13 : b;
        } else if (b >= 0xC2 && b <= 0xF4) {
            pending[0] = b;
            pending_count = 1;
        } else {
            out[written++] = u16(replacement_character);
        }
    }
    return written;
}

void Console::attach() {
    os::install_quit_signal_handlers(on_quit_signal);
}

void Console::open(const char* title) {
    attach();
    os::set_terminal_title(title);
}

void Console::detach() {
    os::restore_terminal_mode();
    attach();
}

void Console::write_char(u32 code_point) {
    char bytes[4];
    os::write_terminal(bytes, encode_utf8(code_point, bytes));
}

void Console::set_key_source(ConsoleKeySource source, void* user) {
    key_source = source;
    key_user = user;
}

void Console::update() {
    ConsoleKeySource source = key_source ? key_source : terminal_key_source;
    void* user = key_source ? key_user : this;
    u16 units[64];
    for (;;) {
        u32 count = source(user, units, 64);
        if (count == 0)
            return;
        for (u32 i = 0; i < count; ++i)
            take_key(units[i]);
    }
}

void Console::take_key(u16 unit) {
    if (unit == 0 || unit == 27)
        return;
    if (unit == 8) {
        if (length == 0)
            return;
        // A character above U+FFFF is one key and two units: both go.
        u32 remove =
            length >= 2 && is_low_surrogate(line[length - 1]) && is_high_surrogate(line[length - 2])
                ? 2
                : 1;
        length -= remove;
        os::write_terminal("\b \b", 3);
        return;
    }
    if (length == line_capacity)
        return;
    line[length++] = unit;
    echo(unit);
}

void Console::echo(u16 unit) {
    if (unit == 13) {
        os::write_terminal("\r\n", 2);
    } else if (is_high_surrogate(unit)) {
        // Shown with its low half: the terminal takes whole characters.
    } else if (is_low_surrogate(unit) && length >= 2 && is_high_surrogate(line[length - 2])) {
        write_char(combine_surrogates(line[length - 2], unit));
    } else {
        write_char(unit);
    }
}

u32 Console::read_line(char* destination, u32 capacity) {
    u32 end = 0;
    while (end < length && line[end] != 13)
        ++end;
    if (end == length)
        return 0;
    // Unit by unit, as the engine's other UTF-16 to UTF-8 conversions do: a surrogate pair gives
    // two three-byte sequences, which the engine's UTF-8 to UTF-16 conversion turns back into
    // the same pair.
    u32 written = 0;
    for (u32 k = 0; k < end && capacity - written > 4; ++k)
        written += encode_unit(line[k], destination + written);
    length -= end + 1;
    std::memmove(line, line + end + 1, length * sizeof line[0]);
    return written;
}

void create_console() {
    if (current_console)
        return;
    Console* made = make_object<Console>(static_allocator());
    if (!made)
        return;
    made->attach();
    current_console = made;
}

void destroy_console() {
    if (!current_console)
        return;
    os::remove_quit_signal_handlers();
    os::restore_terminal_mode();
    delete_object(static_allocator(), current_console);
    current_console = nullptr;
}

Console* console() {
    return current_console;
}

int console_quit_requested() {
    return quit_flag.load(std::memory_order_relaxed);
}

} // namespace korvalin
