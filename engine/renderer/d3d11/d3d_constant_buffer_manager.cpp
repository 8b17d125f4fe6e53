#include "renderer/d3d11/d3d_constant_buffer_manager.h"

namespace korvalin {

// The least form until the layer's buffers exist: entries are sized and marked, nothing is made.
void D3DConstantBufferManager::create(ConstantBufferEntry& entry, u32 byte_size) {
    entry.holder = nullptr;
    entry.byte_size = byte_size;
    entry.valid = 1;
}

void D3DConstantBufferManager::update(D3DRenderContextExecutor&, ConstantBufferEntry&,
                                      const void*) {}

void D3DConstantBufferManager::release(ConstantBufferEntry& entry) {
    if (entry.holder)
        delete_object(*allocator_, entry.holder);
    entry.holder = nullptr;
    entry.valid = 0;
}

} // namespace korvalin
