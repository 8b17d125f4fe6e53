// Stands in for the Win32 unhandled-exception filter and the C runtime's abort and pure-call
// handlers: POSIX handlers for the signals a fault or an abort raises.
//
// Install and remove on the main thread, while no other thread runs. The handler runs on the
// faulting thread inside the signal and must be async-signal-safe. After it returns the terminal
// gets back the mode it had before key input changed it (console.h), the signal's default action
// is restored and the signal raised again, so the process ends as it would have.
#pragma once

namespace korvalin::os {

// The faulting signal's number and a short name ("SIGSEGV", ...).
using CrashSignalHandler = void (*)(int signal, const char* name);

// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; returns false when a handler could not be set.
bool install_crash_signal_handlers(CrashSignalHandler handler);
// Puts back the handlers that were there before install.
void remove_crash_signal_handlers();

// Writes a text to standard error with write(2): safe inside a signal handler.
void write_stderr_signal_safe(const char* text);

} // namespace korvalin::os
