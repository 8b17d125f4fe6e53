// The trace of calls into stand-in subsystems: every stand-in reports the operations the
// application drives (bring-up, frame, shutdown) by name, "RenderInterface::begin_frame" or
// "steam_init", so that a test can check the order in which the application calls them.
//
// It sits in the foundation so that a stand-in in any library can report. The hook is null until a
// test installs one (tests/support/doubles/seam_call_recorder.h); it is called on the caller's
// thread, and may be set or cleared while another thread traces (a render thread does), so the
// hook must cope with a call that arrives as it is cleared. With no hook a trace costs one load of
// a pointer. Nothing fails.
#pragma once

#include <atomic>

namespace korvalin {

using SeamTraceHook = void (*)(const char* call);

inline std::atomic<SeamTraceHook> seam_trace_hook{nullptr};

inline void seam_trace(const char* call) {
    if (SeamTraceHook hook = seam_trace_hook.load(std::memory_order_acquire))
        hook(call);
}

} // namespace korvalin
