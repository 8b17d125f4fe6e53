// log_info: the informational log, by system tag and printf format.
//
// Messages go to one sink: none by default, standard error when KORVALIN_LOG=1, or a sink a test
// installs to capture them. Callable from any thread; the sink is called under a lock, one message
// at a time. A message longer than 4,095 bytes is cut.
#pragma once

namespace korvalin {

void log_info(const char* system, const char* format, ...) __attribute__((format(printf, 2, 3)));

using LogSink = void (*)(void* user, const char* system, const char* message);

// Installs a sink (null puts the default back) and returns the previous one with its user data.
LogSink set_log_sink(LogSink sink, void* user, void** previous_user = nullptr);

} // namespace korvalin
