// D3DRenderTargetCopyCache: shader-readable copies of render targets that are bound for output,
// one per distinct target description, refreshed within the executor's copy budget.
//
// Declared here with the resource manager that owns it; copies are not made yet, so a read of a
// bound target gets nothing.
//
// Owned by the resource manager. copy_for_read may be called by several executors at once during
// a parallel dispatch; clear on the render thread. Nothing is reported.
#pragma once

#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DTextureCreator;

class D3DRenderTargetCopyCache {
public:
    D3DRenderTargetCopyCache(D3DTextureCreator& textures, Allocator& allocator)
        : textures_(&textures), allocator_(&allocator) {}
    ~D3DRenderTargetCopyCache() { clear(); }
    D3DRenderTargetCopyCache(const D3DRenderTargetCopyCache&) = delete;
    D3DRenderTargetCopyCache& operator=(const D3DRenderTargetCopyCache&) = delete;

    // The copy of a bound target, or null when none can be had.
    RenderTargetEntry* copy_for_read(D3DRenderContextExecutor& executor,
                                     const RenderTarget& description, RenderTargetEntry& bound);
    // Releases every copy.
    void clear();

private:
    D3DTextureCreator* textures_;
    Allocator* allocator_;
};

} // namespace korvalin
