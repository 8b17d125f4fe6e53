// D3DConstantBufferManager: makes, fills and releases the dynamic buffers behind constant-buffer
// resources (kind 4) and the shader stages' own constant buffers.
//
// Each buffer is dynamic, exactly the size asked for, and is filled by a discarding map of the
// executor's context, so a fill never waits for the GPU.
//
// Owned by the resource manager. Creation and release on the render thread; update on the thread
// of the executor that asks, through that executor's context. Nothing is reported: a buffer that
// cannot be made stays null.
#pragma once

#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/d3d_resource_entries.h"

namespace korvalin {

class D3DRenderContextExecutor;

class D3DConstantBufferManager {
public:
    // d3d_device: the resource manager's slot of the device, null until the device is made.
    // Holders come from the allocator.
    D3DConstantBufferManager(d3d11::Device* const* d3d_device, Allocator& allocator)
        : d3d_device_(d3d_device), allocator_(&allocator) {}

    void create(ConstantBufferEntry& entry, u32 byte_size);
    // Copies the entry's byte size from data.
    void update(D3DRenderContextExecutor& executor, ConstantBufferEntry& entry, const void* data);
    void release(ConstantBufferEntry& entry);

private:
    d3d11::Device* const* d3d_device_;
    Allocator* allocator_;
};

} // namespace korvalin
