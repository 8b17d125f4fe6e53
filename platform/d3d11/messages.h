// Where the Direct3D 11 layer reports what the platform's debug layer would: calls that break
// the platform's rules (which the layer drops), messages of the Vulkan validation layer, and
// failures of the back end that a result code cannot explain.
//
// Any thread. The sink is called under a lock, one message at a time; the default sink writes to
// standard error. The count never goes down, so a test compares it before and after.
#pragma once

#include <cstdint>

namespace korvalin::d3d11 {

using MessageSink = void (*)(void* user, const char* text);

// Null puts the default back.
void set_message_sink(MessageSink sink, void* user);
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint64_t message_count();

} // namespace korvalin::d3d11
