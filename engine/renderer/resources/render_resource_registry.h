// RenderResourceRegistry: what resources ask of the render device, which keeps what stands for a
// render target on each swap chain: resource contexts register and unregister the targets
// described for every swap chain, and a sized target's copy resolves its dependency on its own
// swap chain. Declared here so resources stay below the device; RenderDevice implements it.
//
// Ownership: resource contexts hold the device's registry for their life; the registry keeps no
// resource of theirs. Threads and failure: those of RenderDevice (the render thread; resolving a
// resource that has no stand-in gives null).
#pragma once

#include "foundation/types.h"

namespace korvalin {

class RenderResourceContext;
struct RenderResource;

class RenderResourceRegistry {
public:
    // The resource to use on a swap chain (-1: the current one), or null when nothing stands for
    // it there.
    virtual RenderResource* resolve_resource(RenderResource* resource, i32 swap_chain) = 0;
    // For a render target described for every swap chain, from the resource context that
    // allocates or releases it: whether the caller must still write its own create or destroy
    // command.
    virtual bool register_resource(RenderResource* resource, RenderResourceContext& context) = 0;
    virtual bool unregister_resource(RenderResource* resource, RenderResourceContext& context) = 0;

protected:
    RenderResourceRegistry() = default;
    ~RenderResourceRegistry() = default;
    RenderResourceRegistry(const RenderResourceRegistry&) = default;
    RenderResourceRegistry& operator=(const RenderResourceRegistry&) = default;
};

} // namespace korvalin
