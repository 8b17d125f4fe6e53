// Stands in for the Direct3D 11 device: creation with a list of feature levels and the debug
// flag, and the creation of resources, views, queries and deferred contexts.
//
// The feature level comes from what the adapter can do: block compression, geometry and compute
// shaders give 10_0, cube-map arrays and independent blending 10_1, tessellation 11_0. With the
// debug flag the back end runs the Vulkan validation layer, whose messages go to report().
//
// Creation calls may be made from any thread. An invalid description fails with e_invalid_arg
// and a null object, as the platform does; a back end that cannot make the object fails with its
// own result. The device lives while any of its children, its contexts' recordings or a swap
// chain hold it; its immediate context shares its reference count.
#pragma once

#include "platform/d3d11/shader_blob.h"
#include "platform/d3d11/types.h"
#include "platform/d3d11/unknown.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace korvalin::d3d11 {

class Adapter;
class BackendDevice;
class CommandStream;
class BlendState;
class Buffer;
class ComputeShader;
class DepthStencilState;
class DepthStencilView;
class DomainShader;
class GeometryShader;
class HullShader;
class InputLayout;
class PixelShader;
class RasterizerState;
class SamplerState;
class Texture3D;
class ShaderResourceView;
class UnorderedAccessView;
class VertexShader;
class DeviceContext;
class Query;
class RenderTargetView;
class Resource;
class Texture2D;

class Device final : public Unknown {
public:
    HResult create_texture_2d(const Texture2DDesc* desc, const SubresourceData* initial,
                              Texture2D** out);
    // desc null: a view of the whole first mip level in the resource's own format (which must
    // then be typed).
    HResult create_render_target_view(Resource* resource, const RenderTargetViewDesc* desc,
                                      RenderTargetView** out);
    HResult create_query(const QueryDesc* desc, Query** out);

    // Buffers and the views of resources (device_views.cpp). initial: ByteWidth bytes in its
    // pSysMem, or null. desc null makes a view of the whole resource in its own format, which
    // must then be typed.
    HResult create_buffer(const BufferDesc* desc, const SubresourceData* initial, Buffer** out);
    // initial: one entry per level, its slices SysMemSlicePitch apart.
    HResult create_texture_3d(const Texture3DDesc* desc, const SubresourceData* initial,
                              Texture3D** out);
    HResult create_shader_resource_view(Resource* resource, const ShaderResourceViewDesc* desc,
                                        ShaderResourceView** out);
    HResult create_depth_stencil_view(Resource* resource, const DepthStencilViewDesc* desc,
                                      DepthStencilView** out);
    HResult create_unordered_access_view(Resource* resource, const UnorderedAccessViewDesc* desc,
                                         UnorderedAccessView** out);
    HResult create_deferred_context(uint32_t flags, DeviceContext** out);
    void get_immediate_context(DeviceContext** out);

    // Pipeline objects (pipeline_objects.h). Shader bytecode is a shader blob of the method's
    // stage (a stream-output geometry shader may also be made from vertex bytecode); class
    // linkage is not supported and must be null. Hull and domain shaders need feature level
    // 11_0, geometry and compute shaders 10_0.
    HResult create_rasterizer_state(const RasterizerDesc* desc, RasterizerState** out);
    HResult create_depth_stencil_state(const DepthStencilDesc* desc, DepthStencilState** out);
    HResult create_blend_state(const BlendDesc* desc, BlendState** out);
    HResult create_sampler_state(const SamplerDesc* desc, SamplerState** out);
    HResult create_vertex_shader(const void* bytecode, size_t length, void* class_linkage,
                                 VertexShader** out);
    HResult create_hull_shader(const void* bytecode, size_t length, void* class_linkage,
                               HullShader** out);
    HResult create_domain_shader(const void* bytecode, size_t length, void* class_linkage,
                                 DomainShader** out);
    HResult create_geometry_shader(const void* bytecode, size_t length, void* class_linkage,
                                   GeometryShader** out);
    HResult create_geometry_shader_with_stream_output(const void* bytecode, size_t length,
                                                      const SoDeclarationEntry* entries,
                                                      uint32_t entry_count, const uint32_t* strides,
                                                      uint32_t stride_count,
                                                      uint32_t rasterized_stream,
                                                      void* class_linkage, GeometryShader** out);
    HResult create_pixel_shader(const void* bytecode, size_t length, void* class_linkage,
                                PixelShader** out);
    HResult create_compute_shader(const void* bytecode, size_t length, void* class_linkage,
                                  ComputeShader** out);
    // Every input of the vertex shader's signature needs an element of the same semantic (case
    // does not matter) and index.
    HResult create_input_layout(const InputElementDesc* elements, uint32_t count,
                                const void* bytecode, size_t length, InputLayout** out);

    uint32_t get_feature_level() const { return feature_level_; }
    uint32_t get_creation_flags() const { return flags_; }
    // s_ok while the device works; dxgi_error_device_removed once it is lost.
    HResult get_device_removed_reason();

    // The memory of finished recordings, for the deferred contexts' next ones: a list finished
    // every frame then writes memory it wrote before instead of growing, and faulting in, new
    // memory. keep_stream_memory takes an emptied stream's memory (when fewer than a few are
    // kept); reuse_stream_memory gives kept memory to an empty stream. Any thread.
    void keep_stream_memory(CommandStream& stream);
    void reuse_stream_memory(CommandStream& stream);

    BackendDevice& backend() { return *backend_; }
    Adapter& adapter() { return *adapter_; }
    DeviceContext& immediate() { return *immediate_; }

private:
    // The blob of a shader creation, checked, copied into aligned words; false (reported) when
    // it is not a blob of one of the stages.
    bool read_bytecode(const char* call, const void* bytecode, size_t length, void* class_linkage,
                       ShaderStage stage, ShaderStage other_stage, std::vector<uint32_t>& words,
                       ShaderBlob& blob);
    template <class T>
    HResult create_shader(const char* call, const void* bytecode, size_t length,
                          void* class_linkage, ShaderStage stage, uint32_t minimum_level, T** out);

    friend HResult create_device(Adapter*, DriverType, void*, uint32_t, const uint32_t*, uint32_t,
                                 uint32_t, Device**, uint32_t*, DeviceContext**);
    Device(Adapter* adapter, uint32_t flags, uint32_t feature_level, BackendDevice* backend);
    ~Device() override;

    Adapter* adapter_;
    uint32_t flags_;
    uint32_t feature_level_;
    std::unique_ptr<BackendDevice> backend_;
    DeviceContext* immediate_ = nullptr;
    std::mutex kept_streams_lock_;
    std::vector<std::unique_ptr<CommandStream>> kept_streams_;
};

// adapter null with DriverType::hardware takes the first adapter of a new factory; an adapter
// needs DriverType::unknown. levels null asks for 11_0, 10_1, 10_0, 9_3, 9_2, 9_1. software
// must be null and sdk_version sdk_version. On failure every out pointer given becomes null
// (level 0); dxgi_error_unsupported when the adapter meets none of the levels or lacks the
// Vulkan 1.3 features the layer stands on.
HResult create_device(Adapter* adapter, DriverType driver_type, void* software, uint32_t flags,
                      const uint32_t* levels, uint32_t level_count, uint32_t sdk, Device** device,
                      uint32_t* level, DeviceContext** context);

} // namespace korvalin::d3d11
