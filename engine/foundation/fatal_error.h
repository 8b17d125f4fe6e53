// The one way out for errors the engine cannot continue from, and error texts that need no owner.
//
// show_fatal_error and fatal_exit may be called from any thread and end the whole process with
// exit code 1; they never return. Only the main thread (the one that started the process) exits
// through the C runtime: another thread ends the process at once, after standard output and
// error are flushed, because static destructors run under a main thread still at work would free
// what it uses. The first fatal error wins; another thread that meets one meanwhile waits for the
// end. format_message may be called from any thread: its text lives in
// one of 16 shared buffers and stays intact until 16 further texts have been formatted, so a
// caller that keeps it longer copies it. Formatting cannot fail: a text too long is shortened.
#pragma once

namespace korvalin {

// Formats the text (cut to 4,095 characters), shows it under "Fatal Error!" and ends the process.
[[noreturn]] void show_fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As show_fatal_error, with what caused the error (a script's error text, say) written to standard
// error above the text, so that the user who sees the text can also see why. Only the text is
// shown to the user otherwise. A null cause writes nothing more.
[[noreturn]] void show_fatal_error_caused_by(const char* cause, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Clears the engine-running flag, breaks into a debugger when one is attached, then exits with
// code 1: on the main thread through the C runtime's exit, so exit handlers and static destructors
// still run; on any other thread without them.
[[noreturn]] void fatal_exit();

// The engine-running flag: one process-wide byte, set by the application while it runs and
// cleared by fatal_exit, so that exit handlers know the engine did not end in order. Code that
// calls into a platform service which may end the process saves it, clears it around the call
// and restores it. Any thread may read and write it.
bool engine_running();
void set_engine_running(bool running);

// A text of up to 2,047 characters comes back whole. A longer one (up to 524,287 characters)
// comes back as its first 1,008 characters, "\n\n[...]\n\n" and its last 1,024; a longer one
// still as its first 2,047 characters.
const char* format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shows a fatal error's text to the user and returns when the user has seen it (the window layer
// installs a message box here). The text goes to standard error in every case, before this runs.
using FatalErrorPresenter = void (*)(const char* caption, const char* text);
// Null leaves standard error alone. Install on the main thread before other threads start.
void set_fatal_error_presenter(FatalErrorPresenter presenter);

} // namespace korvalin
