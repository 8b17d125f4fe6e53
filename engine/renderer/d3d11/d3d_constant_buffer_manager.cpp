/*
 * Keeps one GPU buffer per entry, reached through a holder. Creation leaves the holder empty if
 * the device is missing or refuses, and update then returns without copying.
 */
#include "renderer/d3d11/d3d_constant_buffer_manager.h"

#include "renderer/d3d11/d3d_render_context_executor.h"

#include <cstring>

namespace korvalin {

using namespace d3d11;

void D3DConstantBufferManager::create(ConstantBufferEntry& entry, u32 byte_size) {
    entry.holder = make_object<D3DResourceHolder>(*allocator_);
    entry.byte_size = byte_size;
    entry.valid = 1;
    Device* device = *d3d_device_;
    if (!entry.holder || !device)
        return;
    BufferDesc desc;
    // Direct3D 11 accepts a constant buffer only if its width is a multiple of 16.
    desc.ByteWidth = byte_size;
    desc.Usage = Usage::dynamic;
    desc.BindFlags = bind::constant_buffer;
    desc.CPUAccessFlags = cpu_access::write;
    Ref<Buffer> buffer;
    if (succeeded(device->create_buffer(&desc, nullptr, buffer.put())))
        entry.holder->resource = Ref<Resource>(buffer.get());
}

void D3DConstantBufferManager::update(D3DRenderContextExecutor& executor,
                                      ConstantBufferEntry& entry, const void* data) {
    Resource* buffer = entry.holder ? entry.holder->resource.get() : nullptr;
    if (!buffer || !data)
        return;
    MappedSubresource mapped;
    if (failed(executor.context().map(buffer, 0, Map::write_discard, 0, &mapped)))
        return;
    // The discarding map drops the old contents, so the whole buffer is written again; data must
    // hold at least byte_size bytes.
    std::memcpy(mapped.pData, data, entry.byte_size);
    executor.context().unmap(buffer, 0);
}

void D3DConstantBufferManager::release(ConstantBufferEntry& entry) {
    if (entry.holder)
        delete_object(*allocator_, entry.holder);
    // Cleared so that a second release deletes nothing.
    entry.holder = nullptr;
    entry.valid = 0;
}

} // namespace korvalin
