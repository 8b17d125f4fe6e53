// Stands in for Direct3D 11's pipeline objects: rasterizer, depth-stencil, blend and sampler
// states, the six kinds of shader, and input layouts. The device makes them (device.h) from
// descriptions it checks as the platform does, so an invalid description fails with
// e_invalid_arg and a null object; a shader's bytecode is the layer's shader blob
// (shader_blob.h), read and checked before anything uses it.
//
// Each object holds its device and a copy of what it was made from (description, bytecode,
// element list with its semantic names, stream-output declaration), which back ends read when a
// draw uses it, and a serial no other object of the process has, which back ends' caches key
// pipelines by; input layouts alike in all a pipeline reads of them share theirs. Read-only after
// creation: any thread may read them.
#pragma once

#include "platform/d3d11/resources.h"
#include "platform/d3d11/shader_blob.h"

#include <string>
#include <vector>

namespace korvalin::d3d11 {

class BackendShader;

// A number never given out twice in the process (never 0).
uint64_t next_object_serial();

template <class Desc> class StateObject : public DeviceChild {
public:
    void get_desc(Desc* out) const { *out = desc_; }
    const Desc& desc() const { return desc_; }
    uint64_t serial() const { return serial_; }

protected:
    StateObject(Device* device, const Desc& desc)
        : DeviceChild(device), desc_(desc), serial_(next_object_serial()) {}

private:
    Desc desc_;
    uint64_t serial_;
};

class RasterizerState final : public StateObject<RasterizerDesc> {
    friend class Device;
    RasterizerState(Device* device, const RasterizerDesc& desc) : StateObject(device, desc) {}
};

class DepthStencilState final : public StateObject<DepthStencilDesc> {
    friend class Device;
    DepthStencilState(Device* device, const DepthStencilDesc& desc) : StateObject(device, desc) {}
};

class BlendState final : public StateObject<BlendDesc> {
    friend class Device;
    BlendState(Device* device, const BlendDesc& desc) : StateObject(device, desc) {}
};

class SamplerState final : public StateObject<SamplerDesc> {
public:
    // A back end's handle for the sampler, made when a draw first reads it (0 until then) and
    // valid for the state's life; any thread may set it, to the same value.
    std::atomic<uint64_t>& backend_handle() const { return backend_handle_; }

private:
    friend class Device;
    SamplerState(Device* device, const SamplerDesc& desc) : StateObject(device, desc) {}
    mutable std::atomic<uint64_t> backend_handle_{0};
};

// A shader of any stage: its own copy of the blob and the back end's module.
class Shader : public DeviceChild {
public:
    const ShaderBlob& blob() const { return blob_; }
    BackendShader* backend() const { return backend_; }

protected:
    // words: a checked blob; blob is read again from the copy.
    Shader(Device* device, std::vector<uint32_t> words, BackendShader* backend);
    ~Shader() override;

private:
    std::vector<uint32_t> words_;
    ShaderBlob blob_{};
    BackendShader* backend_;
};

class VertexShader final : public Shader {
    friend class Device;
    using Shader::Shader;
};

class HullShader final : public Shader {
    friend class Device;
    using Shader::Shader;
};

class DomainShader final : public Shader {
    friend class Device;
    using Shader::Shader;
};

class PixelShader final : public Shader {
    friend class Device;
    using Shader::Shader;
};

class ComputeShader final : public Shader {
    friend class Device;
    using Shader::Shader;
};

// Made from geometry bytecode, or from vertex bytecode when it only streams out.
class GeometryShader final : public Shader {
public:
    // Empty without stream output.
    const std::vector<SoDeclarationEntry>& stream_output() const { return entries_; }
    const std::vector<uint32_t>& buffer_strides() const { return strides_; }
    uint32_t rasterized_stream() const { return rasterized_stream_; }

private:
    friend class Device;
    using Shader::Shader;
    // Copies the declaration; its semantic names point into names_ afterwards.
    void keep_stream_output(const SoDeclarationEntry* entries, uint32_t count,
                            const uint32_t* strides, uint32_t stride_count,
                            uint32_t rasterized_stream);

    std::vector<std::string> names_;
    std::vector<SoDeclarationEntry> entries_;
    std::vector<uint32_t> strides_;
    uint32_t rasterized_stream_ = 0;
};

// The elements as given, with every append-aligned offset resolved, the semantic names copied,
// and for each element the location of the vertex shader's input it feeds (no_location when the
// shader does not read it).
class InputLayout final : public DeviceChild {
public:
    static constexpr uint32_t no_location = 0xFFFFFFFFu;

    const std::vector<InputElementDesc>& elements() const { return elements_; }
    const std::vector<uint32_t>& locations() const { return locations_; }
    uint64_t serial() const { return serial_; }

private:
    friend class Device;
    InputLayout(Device* device, const InputElementDesc* elements, uint32_t count,
                std::vector<uint32_t> locations);

    std::vector<std::string> names_;
    std::vector<InputElementDesc> elements_;
    std::vector<uint32_t> locations_;
    // Shared with every input layout of the same formats, slots, offsets, rates and locations.
    uint64_t serial_ = 0;
};

} // namespace korvalin::d3d11
