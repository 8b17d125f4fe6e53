#include "renderer/d3d11/d3d_render_target_copy_cache.h"

namespace korvalin {

// The least form until copies are built: no copy is ever made.
RenderTargetEntry* D3DRenderTargetCopyCache::copy_for_read(D3DRenderContextExecutor&,
                                                           const RenderTarget&,
                                                           RenderTargetEntry&) {
    return nullptr;
}

void D3DRenderTargetCopyCache::clear() {}

} // namespace korvalin
