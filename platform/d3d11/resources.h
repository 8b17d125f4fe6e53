// Stands in for Direct3D 11's device children: resources (2D textures and buffers), views and
// queries. They are made by a Device (device.h), hold a reference to it, and hold their back-end
// object, which goes with them.
//
// Descriptions are read-only after creation, so any thread may read them. A query's fence value
// is written by the back end on the thread that owns the immediate context and read there.
#pragma once

#include "platform/d3d11/types.h"
#include "platform/d3d11/unknown.h"

#include <atomic>

namespace korvalin::d3d11 {

class BackendResource;
class Device;

// D3D11_RESOURCE_DIMENSION.
enum class ResourceDimension : uint32_t { unknown = 0, buffer = 1, texture_2d = 3, texture_3d = 4 };

class DeviceChild : public Unknown {
public:
    void get_device(Device** out);
    Device& device() { return *device_; }

protected:
    explicit DeviceChild(Device* device);
    ~DeviceChild() override;

private:
    Device* device_;
};

class Resource : public DeviceChild {
public:
    ResourceDimension get_type() const { return dimension_; }
    BackendResource* backend() const { return backend_; }
    // Subresources: mip levels times array slices (the platform's numbering: level + slice *
    // levels).
    uint32_t subresource_count() const;
    const Texture2DDesc& texture_2d_desc() const { return desc_; }

protected:
    Resource(Device* device, ResourceDimension dimension, const Texture2DDesc& desc,
             BackendResource* backend);
    ~Resource() override;

private:
    ResourceDimension dimension_;
    Texture2DDesc desc_;
    BackendResource* backend_;
};

class Texture2D final : public Resource {
public:
    void get_desc(Texture2DDesc* out) const { *out = texture_2d_desc(); }

private:
    friend class Device;
    Texture2D(Device* device, const Texture2DDesc& desc, BackendResource* backend)
        : Resource(device, ResourceDimension::texture_2d, desc, backend) {}
};

// A buffer. To the checks that copies and updates share with textures it shows as one row of
// ByteWidth bytes of an 8-bit typeless format, one level, one slice.
class Buffer final : public Resource {
public:
    void get_desc(BufferDesc* out) const { *out = desc_; }
    const BufferDesc& buffer_desc() const { return desc_; }

private:
    friend class Device;
    Buffer(Device* device, const BufferDesc& desc, BackendResource* backend);

    BufferDesc desc_;
};

// A volume. To the checks it shares with 2D textures it shows as one slice of its levels.
class Texture3D final : public Resource {
public:
    void get_desc(Texture3DDesc* out) const { *out = desc_; }
    const Texture3DDesc& texture_3d_desc() const { return desc_; }

private:
    friend class Device;
    Texture3D(Device* device, const Texture3DDesc& desc, BackendResource* backend);

    Texture3DDesc desc_;
};

class RenderTargetView final : public DeviceChild {
public:
    void get_resource(Resource** out);
    void get_desc(RenderTargetViewDesc* out) const { *out = desc_; }
    Resource& resource() const { return *resource_; }
    const RenderTargetViewDesc& desc() const { return desc_; }

private:
    friend class Device;
    RenderTargetView(Device* device, Resource* resource, const RenderTargetViewDesc& desc);
    ~RenderTargetView() override;

    Resource* resource_;
    RenderTargetViewDesc desc_;
};

// The views that shaders read through and that depth and unordered-access writes go through. Each
// holds its resource; the device makes them from descriptions its creation methods check.
class ShaderResourceView final : public DeviceChild {
public:
    void get_resource(Resource** out);
    void get_desc(ShaderResourceViewDesc* out) const { *out = desc_; }
    Resource& resource() const { return *resource_; }
    const ShaderResourceViewDesc& desc() const { return desc_; }

    // A back end's handle for the view, made when a draw first reads it (0 until then) and
    // valid for the view's life; any thread may set it, to the same value.
    std::atomic<uint64_t>& backend_handle() const { return backend_handle_; }

private:
    friend class Device;
    ShaderResourceView(Device* device, Resource* resource, const ShaderResourceViewDesc& desc);
    ~ShaderResourceView() override;

    Resource* resource_;
    ShaderResourceViewDesc desc_;
    mutable std::atomic<uint64_t> backend_handle_{0};
};

class DepthStencilView final : public DeviceChild {
public:
    void get_resource(Resource** out);
    Resource& resource() const { return *resource_; }
    const DepthStencilViewDesc& desc() const { return desc_; }

private:
    friend class Device;
    DepthStencilView(Device* device, Resource* resource, const DepthStencilViewDesc& desc);
    ~DepthStencilView() override;

    Resource* resource_;
    DepthStencilViewDesc desc_;
};

class UnorderedAccessView final : public DeviceChild {
public:
    void get_resource(Resource** out);
    Resource& resource() const { return *resource_; }
    const UnorderedAccessViewDesc& desc() const { return desc_; }

    // A back end's handle for the view, made when a draw first reads it (0 until then) and
    // valid for the view's life; any thread may set it, to the same value.
    std::atomic<uint64_t>& backend_handle() const { return backend_handle_; }

private:
    friend class Device;
    UnorderedAccessView(Device* device, Resource* resource, const UnorderedAccessViewDesc& desc);
    ~UnorderedAccessView() override;

    Resource* resource_;
    UnorderedAccessViewDesc desc_;
    mutable std::atomic<uint64_t> backend_handle_{0};
};

class Query final : public DeviceChild {
public:
    void get_desc(QueryDesc* out) const { *out = desc_; }

    // Set by the immediate context and its back end: whether an end is recorded but not yet
    // executed, and the fence value that marks the GPU past the last executed end (0: never
    // ended).
    bool recorded = false;
    uint64_t fence_value = 0;

private:
    friend class Device;
    Query(Device* device, const QueryDesc& desc) : DeviceChild(device), desc_(desc) {}

    QueryDesc desc_;
};

} // namespace korvalin::d3d11
