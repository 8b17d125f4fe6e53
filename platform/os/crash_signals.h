// Stands in for the Win32 unhandled-exception filter and the C runtime's abort and pure-call
// handlers: POSIX handlers for the signals a fault or an abort raises.
//
// Install and remove on the main thread, while no other thread runs. The handler runs on the
// faulting thread inside the signal and must be async-signal-safe. After it returns the terminal
// gets back the mode it had before key input changed it (console.h), the signal's default action
// is restored and the signal raised again, so the process ends as it would have.
#pragma once

namespace korvalin::os {

// The faulting signal's number, a short name ("SIGSEGV", ...) and the faulting address (null
// when the signal names none).
using CrashSignalHandler = void (*)(int signal, const char* name, const void* address);

// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; returns false when a handler could not be set.
// The handler runs on an alternate stack of the installing thread, so that a stack overflow
// still reaches it.
bool install_crash_signal_handlers(CrashSignalHandler handler);
// Puts back the handlers that were there before install.
void remove_crash_signal_handlers();

// Whether a tracer (a debugger) is attached, read from /proc/self/status with open and read
// alone: safe inside a signal handler. False when the file cannot be read.
bool tracer_attached_signal_safe();

// Writes a text to standard error with write(2): safe inside a signal handler.
void write_stderr_signal_safe(const char* text);

} // namespace korvalin::os
