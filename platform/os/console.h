// Stands in for the Win32 console: the terminal the process was started from (its title and its
// typed keys) and the console's Ctrl events, which arrive here as SIGINT (Ctrl-C), SIGTERM and
// SIGHUP (the terminal closed).
//
// Main thread only, except the quit handler: it runs inside a signal on whichever thread took
// it and must be async-signal-safe. Nothing here reports failure: without a terminal the title
// is not set and no keys arrive.
#pragma once

#include <cstdint>

namespace korvalin::os {

using QuitSignalHandler = void (*)(int signal);

// Sends SIGINT, SIGTERM and SIGHUP to handler instead of their default action (ending the
// process); false when a handler could not be set. Installing again replaces the handler.
bool install_quit_signal_handlers(QuitSignalHandler handler);
// Puts back the handlers that were there before the first install.
void remove_quit_signal_handlers();
// For a quit handler that must not wait for the program: gives the terminal back its mode and
// ends the process as the signal's default action would, so a shell sees the signal's own
// status. Async-signal-safe.
[[noreturn]] void end_process_by_signal(int signal);

// Sets the terminal's title with an escape sequence, only when standard output is a terminal.
// Control characters of the title are dropped, so a title cannot carry sequences of its own.
void set_terminal_title(const char* title);

// Reads what was typed on the terminal since the last call, without blocking: at most capacity
// bytes, 0 when nothing was typed or when standard input is not the terminal of a foreground
// process. The first read switches the terminal to key mode (no echo, no line editing, Enter as
// carriage return; Ctrl-C still signals), which lasts until restore_terminal_mode or the exit.
uint32_t read_terminal_keys(void* buffer, uint32_t capacity);
// Gives the terminal back the mode it had before the first read; nothing when it was not changed.
// Async-signal-safe, so that a process ended by a signal leaves the terminal as it found it.
void restore_terminal_mode();

// Writes bytes to standard output at once, past the C runtime's buffer.
void write_terminal(const void* bytes, uint32_t size);

} // namespace korvalin::os
