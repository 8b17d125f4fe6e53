// The process console: the terminal the program was started from, the quit request that Ctrl-C
// (or SIGTERM, or the terminal closing) raises for the frame loop, and line input typed on the
// terminal for the command window.
//
// One Console per process, made by create_console and freed by destroy_console, both on the main
// thread; every Console method runs on the main thread. The quit request is set inside a signal
// handler on any thread and read anywhere; once set it stays set. A second quit signal does not
// wait for the frame loop: it puts the terminal's mode back and ends the process as the signal's
// default would (a script stuck in a loop never reaches the loop). Nothing here fails loudly:
// without a terminal no keys arrive and the title is not set.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Where typed keys come from: writes up to capacity UTF-16 units, one per key typed since the
// last call, and returns how many it wrote (0 when none are waiting).
using ConsoleKeySource = u32 (*)(void* user, u16* units, u32 capacity);

// Turns the UTF-8 bytes a terminal sends into key characters: Enter (CR or LF) becomes 13,
// Delete 8 (Backspace); escape sequences (arrows, function keys) are dropped; characters above
// U+FFFF become surrogate pairs. A character split across two reads is completed by the next.
struct TerminalKeyDecoder {
    // Returns the units written to out, at most count + 3 (bytes held from the previous call).
    u32 decode(const u8* bytes, u32 count, u16* out);

    u8 pending[4] = {};
    u32 pending_count = 0;
    u32 escape = 0; // 0 none, 1 after ESC, 2 inside "ESC [", 3 after "ESC O"
};

struct Console {
    static constexpr u32 line_capacity = 256;

    // Installs the quit request's signal handlers (again).
    void attach();
    // Attaches and sets the terminal's title: a process keeps the terminal it was started from,
    // so no window of its own is opened.
    void open(const char* title);
    // Hands the terminal its own mode back and attaches again; the next update takes keys anew.
    void detach();

    // Writes one character (a code point) to the terminal as UTF-8.
    void write_char(u32 code_point);
    // Takes every key typed since the last call without blocking: Backspace erases the last
    // character, Escape and 0 are ignored, Enter ends a line; the line holds at most 256 units.
    // Accepted keys are echoed.
    void update();
    // Takes the first completed line as UTF-8 without its Enter and returns the bytes written
    // (no NUL); 0 when no line is complete. Each unit converts on its own, so a character above
    // U+FFFF gives two three-byte sequences, as every UTF-16 conversion of the engine does.
    // Conversion stops while 4 or fewer bytes of capacity remain, but the whole line leaves the
    // buffer.
    u32 read_line(char* destination, u32 capacity);

    // Null puts the terminal back as the key source.
    void set_key_source(ConsoleKeySource source, void* user);

    u32 length = 0;
    u16 line[line_capacity] = {};
    ConsoleKeySource key_source = nullptr;
    void* key_user = nullptr;
    TerminalKeyDecoder decoder;

private:
    void take_key(u16 unit);
    void echo(u16 unit);
};

// Makes the console (from the static allocator) and installs the quit request's signal
// handlers; nothing when the memory is not there or a console exists.
void create_console();
// Puts the terminal's mode and the signal handlers back and frees the console.
void destroy_console();
// The current console, or null.
Console* console();
// 1 once Ctrl-C, SIGTERM or SIGHUP arrived while a console existed; never cleared.
int console_quit_requested();

} // namespace korvalin
