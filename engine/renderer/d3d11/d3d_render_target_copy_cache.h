// D3DRenderTargetCopyCache: shader-readable copies of render targets that are bound for output,
// one per distinct target description, refreshed within the executor's copy budget.
//
// Copies are found by the fields that shape a target (size, format, image type, layers, levels,
// reserved word, samples), so targets that differ only in clear colour share one. Each copy is
// its own allocation: an entry handed out keeps its address while later copies are added. Copy
// targets live until the cache is cleared. Cube, array and multisampled copies are handed out
// without being refreshed.
//
// Owned by the resource manager. copy_for_read may be called by several executors at once during
// a parallel dispatch; clear on the render thread. Nothing is reported.
#pragma once

#include "foundation/threads/mutex.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DTextureCreator;

class D3DRenderTargetCopyCache {
public:
    D3DRenderTargetCopyCache(D3DTextureCreator& textures, Allocator& allocator)
        : textures_(&textures), allocator_(&allocator), copies_(allocator) {}
    ~D3DRenderTargetCopyCache() { clear(); }
    D3DRenderTargetCopyCache(const D3DRenderTargetCopyCache&) = delete;
    D3DRenderTargetCopyCache& operator=(const D3DRenderTargetCopyCache&) = delete;

    // The copy of a bound target, refreshed from it unless the executor's copy budget is 0 (a
    // budget above 0 goes down by one); null when no memory is left for a new copy.
    RenderTargetEntry* copy_for_read(D3DRenderContextExecutor& executor,
                                     const RenderTarget& description, RenderTargetEntry& bound);
    // Releases every copy.
    void clear();

    u32 copy_count() const { return copies_.size(); }

private:
    struct Copy {
        explicit Copy(Allocator& allocator) : entry(allocator) {}
        SizedRenderTarget description; // the kind says which part of it is the target's
        RenderTargetEntry entry;
    };
    Copy* find_or_make(const RenderTarget& description);

    D3DTextureCreator* textures_;
    Allocator* allocator_;
    Mutex lock_;
    PodArray<Copy*> copies_;
};

} // namespace korvalin
