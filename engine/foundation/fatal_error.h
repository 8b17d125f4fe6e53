// The one way out for errors the engine cannot continue from, and error texts that need no owner.
//
// show_fatal_error and fatal_exit may be called from any thread and end the whole process with
// exit code 1; they never return. They end it the same way from every thread, whatever other
// threads run: the text on standard error, the crash report written, standard output and error
// flushed, then quick_exit, so that no static destructor, no atexit handler and no destructor of
// a running std::thread runs under threads still at work. The first fatal error wins; another
// thread that meets one meanwhile waits for the end. format_message may be called from any thread: its text lives in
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
// Clears the engine-running flag, breaks into a debugger when one is attached, flushes standard
// output and error and ends the process with code 1 through quick_exit: handlers registered with
// at_quick_exit run, atexit handlers and static destructors do not.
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

// Keeps a fatal error's text for the user to send in (the crash report installs one): called with
// the cause when there is one, else the text, on the thread that met the error, before the
// presenter. Null installs none. May be changed from any thread.
using FatalErrorReport = void (*)(const char* text);
void set_fatal_error_report(FatalErrorReport report);

} // namespace korvalin
