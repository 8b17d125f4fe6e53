// D3DShaderProgram: the passes of a shader program resource (kind 10), one D3DShaderPass per
// variant of the program: its stage shaders, its rasterizer, depth-stencil, blend and sampler
// states, and per stage the bindings (StageBindings) through which executors feed the shader.
//
// A variant's render-state entries are written over the pass's default descriptions in entry
// order (later entries win); booleans become 1 when not 0, float fields take the value's bits,
// byte fields its low byte. The values that Direct3D keeps outside its descriptions (stencil
// reference, sample mask, blend factor, per-target sRGB output, a sampler's sRGB input) are kept
// beside them in the holders.
//
// Made from the resource manager's allocator on the render thread by the kind-10 create command
// and destroyed there by its destroy command; executors only read the passes (any thread during
// a parallel dispatch). The ShaderVariants must outlive the program: passes point into them.
// Nothing is reported: a stage whose shader cannot be made (no bytecode, feature level too low,
// a refused creation) is absent, and a state the layer refuses stays null, which executors bind
// as the device default. Memory that cannot be had for a pass or its parts ends the process: a
// missing pass would shift the pass indices that draws select by.
#pragma once

#include "foundation/containers/array.h"
#include "platform/d3d11/d3d11.h"
#include "renderer/shading/shader_program.h"

namespace korvalin {

class D3DRenderDevice;
class D3DResourceManager;
class StageBindings;
struct RenderShaderProgram;

// A state value Direct3D keeps outside the description: the entry's binding byte and words.
struct StateTriple {
    u8 binding = 0;
    u32 value = 0;
    u32 second = 0;
};

struct RasterizerHolder {
    d3d11::RasterizerState* state = nullptr;
    d3d11::RasterizerDesc desc;
};

struct DepthStencilHolder {
    d3d11::DepthStencilState* state = nullptr;
    d3d11::DepthStencilDesc desc;
    StateTriple stencil_reference{2, 0, 0}; // its value is the stencil reference
    u32 flag = 0;
    StateTriple third;
    StateTriple fourth{0, 0x3F800000u, 0}; // 1.0
};

struct BlendHolder {
    StateTriple sample_mask{2, 0xFFFFFFFFu, 0}; // its value is the sample mask
    d3d11::BlendState* state = nullptr;
    d3d11::BlendDesc desc;
    // 1: draw into that render target through its sRGB view.
    u8 srgb_targets[8] = {};
    f32 factor[4] = {};
};

struct SamplerHolder {
    d3d11::SamplerState* state = nullptr;
    d3d11::SamplerDesc desc;
    // Shader resources bound under this sampler's name read their texture's sRGB view.
    u8 srgb = 0;
};

struct NamedSampler {
    u32 name;
    SamplerHolder* holder;
};

// One stage of a pass: its shader (one reference held in the manager's cache), the stage's
// description in the variant, and its bindings.
class D3DShaderStage {
public:
    D3DShaderStage(D3DResourceManager& manager, D3DRenderDevice& device,
                   const ShaderStageCode& description, d3d11::Shader* shader)
        : manager(&manager), device(&device), description(&description), shader(shader) {}

    D3DResourceManager* manager;
    D3DRenderDevice* device;
    const ShaderStageCode* description;
    d3d11::Shader* shader;
    StageBindings* bindings = nullptr;
};

// Render-state defaults before a variant's entries: what every pass starts from.
d3d11::RasterizerDesc default_pass_rasterizer();
d3d11::DepthStencilDesc default_pass_depth_stencil();
d3d11::SamplerDesc default_pass_sampler();
// Entries whose ids lie outside the holder's range are passed over. The blend alpha factors are
// derived by apply_blend_states after the entries; it returns whether any entry was a blend
// entry (without one the description stays as it was).
void apply_rasterizer_states(RasterizerHolder& holder, const PodArray<RenderStateEntry>& entries);
void apply_depth_stencil_states(DepthStencilHolder& holder,
                                const PodArray<RenderStateEntry>& entries);
bool apply_blend_states(BlendHolder& holder, const PodArray<RenderStateEntry>& entries);
void apply_sampler_states(SamplerHolder& holder, const PodArray<RenderStateEntry>& entries);

class D3DShaderPass {
public:
    D3DShaderPass(D3DResourceManager& manager, D3DRenderDevice& device);
    ~D3DShaderPass();
    D3DShaderPass(const D3DShaderPass&) = delete;
    D3DShaderPass& operator=(const D3DShaderPass&) = delete;

    void build(const ShaderVariant& variant);

    // By d3d11::ShaderStage (vertex, hull, domain, geometry, pixel, compute); null when absent.
    D3DShaderStage* stage(d3d11::ShaderStage which) const { return stages_[u32(which)]; }
    const RasterizerHolder& rasterizer() const { return rasterizer_; }
    const DepthStencilHolder& depth_stencil() const { return depth_stencil_; }
    const BlendHolder& blend() const { return blend_; }
    const PodArray<NamedSampler>& samplers() const { return samplers_; }
    const ShaderVariant* variant() const { return variant_; }

private:
    // Makes the stage around a shader the cache gave (null: the stage stays absent).
    void make_stage(d3d11::ShaderStage which, const ShaderStageCode& description,
                    d3d11::Shader* shader);
    void release_stage(d3d11::ShaderStage which);

    D3DResourceManager* manager_;
    D3DRenderDevice* device_;
    const ShaderVariant* variant_ = nullptr;
    D3DShaderStage* stages_[6] = {};
    RasterizerHolder rasterizer_;
    DepthStencilHolder depth_stencil_;
    BlendHolder blend_;
    PodArray<NamedSampler> samplers_;
};

class D3DShaderProgram {
public:
    explicit D3DShaderProgram(D3DResourceManager& manager);
    ~D3DShaderProgram() { release(); }
    D3DShaderProgram(const D3DShaderProgram&) = delete;
    D3DShaderProgram& operator=(const D3DShaderProgram&) = delete;

    // One pass per variant of the description's program (a ShaderProgram), in variant order.
    void build(D3DRenderDevice& device, const RenderShaderProgram& description);
    void build(D3DRenderDevice& device, const ShaderProgram& program);
    // Lets go of every pass's shaders, constant buffers and holders.
    void release();

    u32 pass_count() const { return passes_.size(); }
    const D3DShaderPass* pass(u32 index) const { return passes_[index]; }
    // The vertex stage of a pass, or null when it has none.
    const D3DShaderStage* vertex_stage(u32 pass) const {
        return passes_[pass]->stage(d3d11::ShaderStage::vertex);
    }
    // Non-zero: a sort key holds the pass index in bits 52-54, else in bits 0-2.
    u32 pass_placement() const { return pass_placement_; }
    // The program it was built from (its resources and data size), null before build.
    const ShaderProgram* program() const { return program_; }

private:
    D3DResourceManager* manager_;
    const ShaderProgram* program_ = nullptr;
    PodArray<D3DShaderPass*> passes_;
    u32 pass_placement_ = 0;
};

} // namespace korvalin
