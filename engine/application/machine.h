// Machine: what the application asks of the computer it runs on: how many processors it has, the
// monotonic counter that times frames, sleep, and the graphics device it renders with. The program
// uses real_machine(); a test hands the application a machine of its own, so that worker counts,
// frame timing and what reaches the device do not depend on the host and nothing waits in real
// time.
//
// The application keeps a reference to its machine, which must outlive it. The real machine may
// be used from any thread; nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class JobDispatcher;
class RenderDevice;

class Machine {
public:
    virtual ~Machine() = default;

    // Logical processors; at least 1.
    virtual u32 processor_count();
    // Ticks of the monotonic counter, read on a thread pinned to affinity_mask unless it is 0.
    virtual u64 counter(u64 affinity_mask);
    virtual u64 counter_frequency();
    virtual void sleep_milliseconds(u32 milliseconds);
    // The device a renderer that draws runs on, made from allocator (the renderer destroys it);
    // null for the platform's graphics device.
    virtual RenderDevice* make_render_device(Allocator& allocator, JobDispatcher* jobs);
};

Machine& real_machine();

} // namespace korvalin
