// The trace of calls into stand-in subsystems: every stand-in reports the operations the
// application drives (bring-up, frame, shutdown) by name, "RenderInterface::begin_frame" or
// "steam_init", so that a test can check the order in which the application calls them.
//
// It sits in the foundation so that a stand-in in any library can report. The hook is null until a
// test installs one (tests/support/doubles/seam_call_recorder.h) and is set or cleared only while
// no stand-in runs; it is called on the caller's thread. With no hook a trace costs one test of a
// pointer. Nothing fails.
#pragma once

namespace korvalin {

using SeamTraceHook = void (*)(const char* call);

inline SeamTraceHook seam_trace_hook = nullptr;

inline void seam_trace(const char* call) {
    if (seam_trace_hook)
        seam_trace_hook(call);
}

} // namespace korvalin
