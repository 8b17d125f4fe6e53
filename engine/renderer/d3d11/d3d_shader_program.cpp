/*
 * Turns the variants of a shader program into passes that draws can use. Building a program makes
 * one pass per variant, in order. Building a pass makes its sampler holders first, then its
 * stages, whose bindings look those samplers up by name, and last its rasterizer, depth-stencil
 * and blend states. Each state takes the same path: a starting description, the variant's entries
 * written over it, then a request to the resource manager with the finished description. Shaders
 * come from that manager and go back to it when a pass is destroyed, so the manager has to outlive
 * the programs.
 */
#include "renderer/d3d11/d3d_shader_program.h"

#include "foundation/fatal_error.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_stage_bindings.h"
#include "renderer/resources/render_resource.h"

#include <cfloat>
#include <cstring>

namespace korvalin {

using namespace d3d11;

namespace {

// Callers that narrow to a byte do so after this call: 256 becomes 1 here, where a bare u8 cast
// would make it 0.
u32 flag(u32 value) {
    return value != 0 ? 1 : 0;
}

// Copies the bit pattern instead of converting the number, so 0x3F800000 gives 1.0 and not
// 1065353216.0. Going through memcpy avoids reading a u32 through a float pointer, which the
// language leaves undefined.
f32 bits_to_float(u32 value) {
    f32 out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Replaces all three words at once, so a later entry for the same state leaves nothing of an
// earlier one, nor of the holder's default.
void store(StateTriple& triple, const RenderStateEntry& entry) {
    triple = {entry.binding, entry.value, entry.second_value};
}

// The blend factors an alpha factor may take over from its colour factor.
bool valid_for_alpha(u32 factor) {
    // The numbers are Direct3D 11 blend factor values. Colour factors such as 3 (source colour)
    // fall to the default because Direct3D refuses them in the alpha fields.
    switch (factor) {
    case 2:  // one
    case 5:  // source alpha
    case 6:  // inverse source alpha
    case 7:  // destination alpha
    case 8:  // inverse destination alpha
    case 11: // source alpha saturate
    case 18: // second-source alpha
    case 19: // inverse second-source alpha
        return true;
    default:
        return false;
    }
}

// Source and destination are judged apart: with SrcBlend 5 and DestBlend 3, SrcBlendAlpha becomes
// 5 while DestBlendAlpha keeps the value it had. The operation is copied in either case, so an
// alpha operation set earlier by an entry is overwritten.
void derive_alpha(RenderTargetBlendDesc& target) {
    if (valid_for_alpha(target.SrcBlend))
        target.SrcBlendAlpha = target.SrcBlend;
    if (valid_for_alpha(target.DestBlend))
        target.DestBlendAlpha = target.DestBlend;
    target.BlendOpAlpha = target.BlendOp;
}

// Variant stages come vertex, domain, hull, geometry, pixel, compute.
constexpr ShaderStage variant_stage_order[shader_stage_count] = {
    ShaderStage::vertex,   ShaderStage::domain, ShaderStage::hull,
    ShaderStage::geometry, ShaderStage::pixel,  ShaderStage::compute};

// Variants store domain before hull while ShaderStage counts hull before domain, so a stage value
// must not index variant.stages directly. Hull, for example, is found at index 2 of the variant's
// order. The result refers into the variant and lives as long as it does.
const ShaderStageCode& variant_stage(const ShaderVariant& variant, ShaderStage stage) {
    for (u32 i = 0; i < shader_stage_count; ++i)
        if (variant_stage_order[i] == stage)
            return variant.stages[i];
    // Reached just for a value outside the six stages; it yields the variant's vertex entry.
    return variant.stages[0];
}

// Indexed by a stream output entry's semantic number, so the order is part of the data format: 2
// means TEXCOORD.
const char* const stream_output_semantics[] = {"POSITION", "NORMAL", "TEXCOORD"};

} // namespace

// Counter-clockwise triangles face front and the others are culled. Scissoring is on, so pixels
// outside the bound scissor rectangle are dropped unless a variant's entry 7 turns the test off.
RasterizerDesc default_pass_rasterizer() {
    RasterizerDesc desc;
    desc.FillMode = fill_mode::solid;
    desc.CullMode = cull_mode::back;
    desc.FrontCounterClockwise = 1;
    desc.DepthClipEnable = 1;
    desc.ScissorEnable = 1;
    return desc;
}

// With less_equal, a surface drawn again at exactly the same depth still passes the test, which
// plain less would reject.
DepthStencilDesc default_pass_depth_stencil() {
    DepthStencilDesc desc;
    desc.DepthEnable = 1;
    desc.DepthWriteMask = 1;
    desc.DepthFunc = comparison::less_equal;
    return desc;
}

// MaxAnisotropy and ComparisonFunc have no effect under the linear filter set here; they start to
// count when an entry selects an anisotropic or a comparison filter.
SamplerDesc default_pass_sampler() {
    SamplerDesc desc;
    desc.Filter = filter::min_mag_mip_linear;
    desc.AddressU = desc.AddressV = desc.AddressW = address::wrap;
    desc.MaxAnisotropy = 16;
    desc.ComparisonFunc = comparison::never;
    for (f32& channel : desc.BorderColor)
        channel = 0.0f;
    // The lower bound is -FLT_MAX because FLT_MIN is the smallest positive normal float, not the
    // most negative one. Together the two bounds leave the mip level unclamped.
    desc.MinLOD = -FLT_MAX;
    desc.MaxLOD = FLT_MAX;
    return desc;
}

// A variant has one render-state list, and the three apply functions for it each pick out their
// own ids: 0 to 9 here, 10 to 27 for depth-stencil, 28 to 114 for blending. Sampler entries are
// numbered from 0 again, so the lists must not be mixed: id 1 is the cull mode here but AddressU
// for a sampler.
void apply_rasterizer_states(RasterizerHolder& holder, const PodArray<RenderStateEntry>& entries) {
    RasterizerDesc& desc = holder.desc;
    for (const RenderStateEntry& entry : entries) {
        u32 value = entry.value;
        switch (entry.id) {
        case 0:
            desc.FillMode = value;
            break;
        case 1:
            desc.CullMode = value;
            break;
        case 2:
            desc.FrontCounterClockwise = flag(value);
            break;
        case 3:
            // The bias is signed: the word 0xFFFFFFFE stands for -2.
            desc.DepthBias = i32(value);
            break;
        case 4:
            desc.DepthBiasClamp = bits_to_float(value);
            break;
        case 5:
            desc.SlopeScaledDepthBias = bits_to_float(value);
            break;
        case 6:
            desc.DepthClipEnable = flag(value);
            break;
        case 7:
            desc.ScissorEnable = flag(value);
            break;
        case 8:
            desc.MultisampleEnable = flag(value);
            break;
        case 9:
            desc.AntialiasedLineEnable = flag(value);
            break;
        default:
            break;
        }
    }
}

// Writes ids 10 to 27 either into the description, from which the state object is made, or into
// the holder's own fields. A new id has to stay clear of the neighbouring ranges, since the same
// entries also pass through the rasterizer and blend functions.
void apply_depth_stencil_states(DepthStencilHolder& holder,
                                const PodArray<RenderStateEntry>& entries) {
    DepthStencilDesc& desc = holder.desc;
    for (const RenderStateEntry& entry : entries) {
        u32 value = entry.value;
        u32 id = entry.id;
        // Ids 16 to 19 are the front face's four stencil fields and 20 to 23 the back face's, in
        // the order of the table below. Id 21 gives the back face and (21 - 16) % 4 = 1, so it
        // sets StencilDepthFailOp.
        if (id >= 16 && id <= 23) {
            DepthStencilOpDesc& face = id < 20 ? desc.FrontFace : desc.BackFace;
            u32* fields[] = {&face.StencilFailOp, &face.StencilDepthFailOp, &face.StencilPassOp,
                             &face.StencilFunc};
            *fields[(id - 16) % 4] = value;
            continue;
        }
        switch (id) {
        case 10:
            desc.DepthEnable = flag(value);
            break;
        case 11:
            desc.DepthWriteMask = flag(value);
            break;
        case 12:
            desc.DepthFunc = value;
            break;
        case 13:
            desc.StencilEnable = flag(value);
            break;
        case 14:
            desc.StencilReadMask = u8(value);
            break;
        case 15:
            desc.StencilWriteMask = u8(value);
            break;
        case 24:
            store(holder.stencil_reference, entry);
            break;
        case 25:
            holder.flag = flag(value);
            break;
        case 26:
            store(holder.third, entry);
            break;
        case 27:
            store(holder.fourth, entry);
            break;
        default:
            break;
        }
    }
}

// Works in two steps: the loop writes the entries and notes which targets asked for separate
// alpha, then the alpha fields of the remaining targets are derived. Deriving after the loop makes
// the result independent of whether the colour factors or the separate-alpha entries come first in
// the list.
bool apply_blend_states(BlendHolder& holder, const PodArray<RenderStateEntry>& entries) {
    BlendDesc& desc = holder.desc;
    // One mark per render target, kept just for this call. A target whose mark stays 0 gets its
    // alpha fields from its colour fields at the end.
    u8 separate_alpha[8] = {};
    bool any = false;
    for (const RenderStateEntry& entry : entries) {
        u32 value = entry.value;
        u32 id = entry.id;
        if (id < 28 || id > 114)
            continue;
        // Ids 102 to 114 count as well, although their values land in the holder and not in the
        // description.
        any = true;
        if (id == 28) {
            desc.AlphaToCoverageEnable = flag(value);
        } else if (id == 29) {
            desc.IndependentBlendEnable = flag(value);
        } else if (id <= 101) {
            // Eight ids per field, one per render target.
            RenderTargetBlendDesc& target = desc.RenderTarget[(id - 30) % 8];
            // The quotient picks the field and the remainder the target. For id 47, 47 - 30 = 17,
            // so 17 / 8 = 2 selects DestBlend and 17 % 8 = 1 selects render target 1.
            switch ((id - 30) / 8) {
            case 0:
                target.BlendEnable = flag(value);
                break;
            case 1:
                target.SrcBlend = value;
                break;
            case 2:
                target.DestBlend = value;
                break;
            case 3:
                target.BlendOp = value;
                break;
            case 4:
                separate_alpha[(id - 30) % 8] = u8(flag(value));
                break;
            case 5:
                target.SrcBlendAlpha = value;
                break;
            case 6:
                target.DestBlendAlpha = value;
                break;
            case 7:
                target.BlendOpAlpha = value;
                break;
            case 8:
                target.RenderTargetWriteMask = u8(value);
                break;
            default:
                break;
            }
        } else if (id == 102) {
            store(holder.sample_mask, entry);
        } else if (id <= 106) {
            holder.factor[id - 103] = bits_to_float(value);
        } else {
            holder.srgb_targets[id - 107] = u8(flag(value));
        }
    }
    // Alpha factors not given separately follow the colour factors where they can.
    if (desc.IndependentBlendEnable) {
        // Each target is decided by its own mark, so target 0 can keep explicit alpha factors
        // while target 1 follows its colour factors.
        for (u32 i = 0; i < 8; ++i)
            if (!separate_alpha[i])
                derive_alpha(desc.RenderTarget[i]);
    } else if (!separate_alpha[0]) {
        // Without independent blending Direct3D reads target 0 alone, so its mark decides for all.
        // The derived alpha fields are copied to the other targets, which keep their own colour
        // fields.
        RenderTargetBlendDesc& first = desc.RenderTarget[0];
        derive_alpha(first);
        for (RenderTargetBlendDesc& target : desc.RenderTarget) {
            target.SrcBlendAlpha = first.SrcBlendAlpha;
            target.DestBlendAlpha = first.DestBlendAlpha;
            target.BlendOpAlpha = first.BlendOpAlpha;
        }
    }
    return any;
}

// The ids are the sampler's own numbering, 0 to 13. Id 13 goes to the holder because sRGB reading
// is chosen through the texture's view, not through the sampler description.
void apply_sampler_states(SamplerHolder& holder, const PodArray<RenderStateEntry>& entries) {
    SamplerDesc& desc = holder.desc;
    for (const RenderStateEntry& entry : entries) {
        u32 value = entry.value;
        switch (entry.id) {
        case 0:
            desc.Filter = value;
            break;
        case 1:
            desc.AddressU = value;
            break;
        case 2:
            desc.AddressV = value;
            break;
        case 3:
            desc.AddressW = value;
            break;
        case 4:
            desc.MipLODBias = bits_to_float(value);
            break;
        case 5:
            desc.MaxAnisotropy = value;
            break;
        case 6:
            desc.ComparisonFunc = value;
            break;
        case 7:
        case 8:
        case 9:
        case 10:
            // Ids 7 to 10 are the four border channels in order, so id 9 sets channel 2.
            desc.BorderColor[entry.id - 7] = bits_to_float(value);
            break;
        case 11:
            desc.MinLOD = bits_to_float(value);
            break;
        case 12:
            desc.MaxLOD = bits_to_float(value);
            break;
        case 13:
            holder.srgb = u8(flag(value));
            break;
        default:
            break;
        }
    }
}

// Manager and device are kept as pointers, and the destructor still calls the manager, so it has
// to outlive the pass.
D3DShaderPass::D3DShaderPass(D3DResourceManager& manager, D3DRenderDevice& device)
    : manager_(&manager), device_(&device), samplers_(manager.allocator()) {
    // The all-zero blend description is where every pass starts. It names no blend factor, so a
    // variant without blend entries asks the layer for no state and draws with the device's
    // default one.
    std::memset(static_cast<void*>(&blend_.desc), 0, sizeof blend_.desc);
}

// Stages go before the sampler holders because each stage's bindings keep plain pointers to those
// holders.
D3DShaderPass::~D3DShaderPass() {
    for (u32 stage = 0; stage < shader_stage_count; ++stage)
        release_stage(ShaderStage(stage));
    for (NamedSampler& sampler : samplers_)
        delete_object(manager_->allocator(), sampler.holder);
}

// Meant to run once on a new pass: samplers are appended to the list and stage slots are
// overwritten without releasing what they held. The samplers must be complete before the first
// make_stage call, since the bindings resolve sampler names, and copy the sRGB choice, while they
// are constructed.
void D3DShaderPass::build(const ShaderVariant& variant) {
    variant_ = &variant;
    D3DResourceManager& manager = *manager_;
    for (const SamplerStates& states : variant.sampler_states) {
        auto* holder = make_object<SamplerHolder>(manager.allocator());
        if (!holder)
            show_fatal_error("Out of memory for a sampler state");
        holder->desc = default_pass_sampler();
        apply_sampler_states(*holder, states.states);
        // Asked for after the entries are in, because the state object is made from the
        // description as it stands at this call.
        holder->state = manager.sampler_state(holder->desc);
        samplers_.push_back({states.name, holder});
    }

    // The spelled-out reference return type matters: plain auto would return a copy, and the stage
    // and its bindings keep the address of the description they are given, which would dangle once
    // build returns.
    auto code = [&](ShaderStage stage) -> const ShaderStageCode& {
        return variant_stage(variant, stage);
    };
    auto bytes = [](const ShaderStageCode& stage) { return stage.bytecode.data(); };
    auto size = [](const ShaderStageCode& stage) { return stage.bytecode.size(); };

    // Empty bytecode leaves the stage's slot null. With bytecode present, the slot also stays null
    // when the manager returns no shader, because make_stage then does nothing.
    const ShaderStageCode& vertex = code(ShaderStage::vertex);
    if (!vertex.bytecode.empty())
        make_stage(ShaderStage::vertex, vertex, manager.vertex_shader(bytes(vertex), size(vertex)));
    const ShaderStageCode& domain = code(ShaderStage::domain);
    if (!domain.bytecode.empty())
        make_stage(ShaderStage::domain, domain, manager.domain_shader(bytes(domain), size(domain)));
    const ShaderStageCode& hull = code(ShaderStage::hull);
    if (!hull.bytecode.empty())
        make_stage(ShaderStage::hull, hull, manager.hull_shader(bytes(hull), size(hull)));

    // Stream output runs in the geometry stage, made from the vertex bytecode when the variant
    // has no geometry shader of its own.
    const ShaderStageCode& geometry = code(ShaderStage::geometry);
    const PodArray<StreamOutputEntry>& outputs = variant.stream_output;
    if (!outputs.empty() && (!geometry.bytecode.empty() || !vertex.bytecode.empty())) {
        // When the vertex code is the source, the vertex description is also handed to make_stage.
        // The geometry stage's bindings then follow the vertex shader's slots.
        const ShaderStageCode& source = geometry.bytecode.empty() ? vertex : geometry;
        PodArray<SoDeclarationEntry> declaration(manager.allocator());
        for (u32 i = 0; i < outputs.size(); ++i) {
            const StreamOutputEntry& output = outputs[i];
            SoDeclarationEntry entry;
            entry.Stream = i;
            // Semantics 0 to 2 have names. For other numbers the name is null, which Direct3D
            // takes as a gap: the components are skipped in the output buffer and not written.
            entry.SemanticName =
                output.semantic < 3 ? stream_output_semantics[output.semantic] : nullptr;
            entry.SemanticIndex = output.semantic_index;
            entry.StartComponent = u8(output.start_component);
            entry.ComponentCount = u8(output.component_count);
            entry.OutputSlot = u8(output.slot);
            declaration.push_back(entry);
        }
        make_stage(ShaderStage::geometry, source,
                   manager.geometry_shader_with_stream_output(
                       bytes(source), size(source), declaration.data(), declaration.size()));
    } else if (!geometry.bytecode.empty()) {
        make_stage(ShaderStage::geometry, geometry,
                   manager.geometry_shader(bytes(geometry), size(geometry)));
    }

    const ShaderStageCode& pixel = code(ShaderStage::pixel);
    if (!pixel.bytecode.empty())
        make_stage(ShaderStage::pixel, pixel, manager.pixel_shader(bytes(pixel), size(pixel)));
    const ShaderStageCode& compute = code(ShaderStage::compute);
    if (!compute.bytecode.empty())
        make_stage(ShaderStage::compute, compute,
                   manager.compute_shader(bytes(compute), size(compute)));

    // The three holders read the same entry list. Rasterizer and depth-stencil start from their
    // defaults here, while the blend description starts from the zeroes written by the
    // constructor.
    rasterizer_.desc = default_pass_rasterizer();
    apply_rasterizer_states(rasterizer_, variant.render_states);
    rasterizer_.state = manager.rasterizer_state(rasterizer_.desc);
    depth_stencil_.desc = default_pass_depth_stencil();
    apply_depth_stencil_states(depth_stencil_, variant.render_states);
    depth_stencil_.state = manager.depth_stencil_state(depth_stencil_.desc);
    blend_.state = apply_blend_states(blend_, variant.render_states)
                       ? manager.blend_state(blend_.desc)
                       : nullptr;
}

// Takes over the shader reference the manager gave; release_stage hands it back. The description
// is kept by address, so it must lie in the variant and not in a temporary.
void D3DShaderPass::make_stage(ShaderStage which, const ShaderStageCode& description,
                               Shader* shader) {
    if (!shader)
        return;
    Allocator& allocator = manager_->allocator();
    auto* stage = make_object<D3DShaderStage>(allocator, *manager_, *device_, description, shader);
    if (!stage)
        show_fatal_error("Out of memory for a shader stage");
    // The first allocator provides the memory of the bindings object; the last argument is the one
    // its own arrays grow from. The pass's sampler list is read during construction.
    stage->bindings = make_object<StageBindings>(allocator, manager_->constant_buffers(),
                                                 description, samplers_, allocator);
    if (!stage->bindings)
        show_fatal_error("Out of memory for a shader stage");
    stages_[u32(which)] = stage;
}

// The stage keeps its shader as a base pointer, so the slot it sits in is what tells the concrete
// type for the cast. A shader must therefore be stored under the stage it was created for. A
// geometry shader made with stream output goes back the same way as a plain one.
void D3DShaderPass::release_stage(ShaderStage which) {
    D3DShaderStage* stage = stages_[u32(which)];
    if (!stage)
        return;
    Shader* shader = stage->shader;
    switch (which) {
    case ShaderStage::vertex:
        manager_->release_vertex_shader(static_cast<VertexShader*>(shader));
        break;
    case ShaderStage::hull:
        manager_->release_hull_shader(static_cast<HullShader*>(shader));
        break;
    case ShaderStage::domain:
        manager_->release_domain_shader(static_cast<DomainShader*>(shader));
        break;
    case ShaderStage::geometry:
        manager_->release_geometry_shader(static_cast<GeometryShader*>(shader));
        break;
    case ShaderStage::pixel:
        manager_->release_pixel_shader(static_cast<PixelShader*>(shader));
        break;
    default:
        manager_->release_compute_shader(static_cast<ComputeShader*>(shader));
        break;
    }
    Allocator& allocator = manager_->allocator();
    // The bindings are a separate object that the stage does not delete itself. They go first,
    // while the stage still holds the pointer to them; their destructor releases the constant
    // buffers.
    delete_object(allocator, stage->bindings);
    delete_object(allocator, stage);
    stages_[u32(which)] = nullptr;
}

D3DShaderProgram::D3DShaderProgram(D3DResourceManager& manager)
    : manager_(&manager), passes_(manager.allocator()) {}

// A description without a program leaves this object untouched, with no passes added.
void D3DShaderProgram::build(D3DRenderDevice& device, const RenderShaderProgram& description) {
    if (description.program)
        build(device, *static_cast<const ShaderProgram*>(description.program));
}

void D3DShaderProgram::build(D3DRenderDevice& device, const ShaderProgram& program) {
    // Both fields are set before the check for variants, so a program without variants still
    // reports its placement and source while having zero passes.
    pass_placement_ = program.sort_word;
    program_ = &program;
    if (!program.variants)
        return;
    for (const ShaderVariant& variant : program.variants->variants) {
        // A pass that went missing would shift the pass indices draws select by.
        auto* pass = make_object<D3DShaderPass>(manager_->allocator(), *manager_, device);
        if (!pass)
            show_fatal_error("Out of memory for a shader pass");
        pass->build(variant);
        passes_.push_back(pass);
    }
}

// Deleting a pass returns its shaders to the manager. Clearing the list makes a second call
// harmless, which matters because the destructor calls this again after an explicit release.
void D3DShaderProgram::release() {
    for (D3DShaderPass* pass : passes_)
        delete_object(manager_->allocator(), pass);
    passes_.clear();
    program_ = nullptr;
}

} // namespace korvalin
