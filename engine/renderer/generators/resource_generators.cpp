/*
 * Builds the render configuration's named generators and runs them as ordered steps in a render
 * context. load makes a generator of each named member, with parse_modifier choosing modifiers by
 * their type string, and sorts the set by name hash so that find can use a binary search. A run
 * finds its generator, opens a context if the parameters hold none, and hands the modifiers to
 * run_modifier with a step counter that goes into the sort key. The set owns generators and
 * modifiers through its allocator, and release walks nested lists before freeing their holders.
 * The remaining functions are helpers for modifiers.
 */
#include "renderer/generators/resource_generators.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/draw_batch.h"
#include "renderer/core/render_condition.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/atlased_shadow_mapping_modifier.h"
#include "renderer/generators/cascaded_shadow_mapping_modifier.h"
#include "renderer/generators/compute_kernel_modifier.h"
#include "renderer/generators/deferred_shading_modifier.h"
#include "renderer/generators/fullscreen_pass_modifier.h"
#include "renderer/generators/generator_modifiers.h"
#include "renderer/generators/mesh_renderer_modifier.h"
#include "renderer/generators/stream_capture_modifier.h"
#include "renderer/generators/tiled_deferred_shading_modifier.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// Allocates from the set's allocator, the one append and release_modifiers free with. The result
// can be null, which is why the callers test it before parsing.
template <class Kind, class... Arguments>
Kind* make_modifier(ResourceGenerators& owner, Arguments&&... arguments) {
    return make_object<Kind>(owner.allocator(), static_cast<Arguments&&>(arguments)...);
}

// Takes ownership of modifier. A null one is ignored, so callers can pass on a failed allocation
// unchecked. A push that fails shows only as an unchanged size, and the modifier is then deleted,
// since no list would free it later.
void append(ModifierList& list, GeneratorModifier* modifier, ResourceGenerators& owner) {
    if (!modifier)
        return;
    u32 before = list.size();
    list.push_back(modifier);
    if (list.size() == before)
        delete_object(owner.allocator(), modifier);
}

} // namespace

ResourceGenerator::ResourceGenerator(ResourceGenerators& set)
    : owner(set), modifiers(set.allocator()) {}

void ResourceGenerator::parse_modifiers(const BinaryConfigValue& config,
                                        RenderResourceContext* create) {
    BinaryConfigValue list = config.get("modifiers");
    // The list need not end up as long as the config array: an unknown type adds nothing, and a
    // static branch can add several modifiers or none.
    for (u32 i = 0, n = list.size(); i < n; ++i)
        parse_modifier(*this, modifiers, list.element(i), create);
}

// Records into the first context of params. If there is none, one is opened with the "default"
// pass slot and the layer configuration and stored in params, so later runs with the same params
// record into it as well. Without a device or a context the run does nothing and returns 1, the
// counter's starting value.
u32 ResourceGenerator::run(u64 layer_key, ResourceGeneratorParams& params) {
    if (params.contexts.empty()) {
        if (!params.device)
            return 1;
        RenderContext* context = params.device->new_context();
        if (!context)
            return 1;
        if (params.shader_manager)
            context->set_pass_slot(
                params.shader_manager->pass_index(IdHash32("default").id, false));
        context->set_layer_config(params.layer_config, params.resource_set);
        params.contexts.push_back(context);
        // Still empty means that the push failed. The caller releases only the contexts it finds
        // in params, so this one has to be released here.
        if (params.contexts.empty()) {
            params.device->release_context(context);
            return 1;
        }
    }
    RenderContext& context = *params.contexts[0];
    // Steps count from 1, so no step shares the bare layer key. Three plain modifiers run at steps
    // 1, 2 and 3, and the run returns 4. Modifiers that take the counter may move it further
    // before the addition below.
    u32 step = 1;
    for (GeneratorModifier* modifier : modifiers) {
        run_modifier(*this, *modifier, context, layer_key, &step, params);
        ++step;
    }
    return step;
}

// allocator_ has to stay the first declared member: both arrays are constructed with it and give
// their memory back to it when they are destroyed.
ResourceGenerators::ResourceGenerators(Allocator& backing)
    : allocator_("ResourceGenerator", backing), generators_(allocator_), published_(allocator_) {}

ResourceGenerators::~ResourceGenerators() {
    release(nullptr);
}

// The old generators go first, while services_ still holds the values they were loaded with. The
// new services must be in place before any parsing, because parse_modifier reads them through the
// owner.
void ResourceGenerators::load(const BinaryConfigValue& generators, RenderResourceContext* release,
                              RenderResourceContext* create, const GeneratorServices& services) {
    this->release(release);
    services_ = services;
    step_overflow_logged_ = false;
    for (u32 i = 0, n = generators.size(); i < n; ++i) {
        const char* key = generators.key_at(i);
        if (!key)
            continue;
        auto* generator = make_object<ResourceGenerator>(allocator_, *this);
        if (!generator)
            continue;
        generator->parse_modifiers(generators.member_at(i), create);
        u32 before = generators_.size();
        generators_.push_back({IdHash32(key).id, generator});
        // The set did not take the entry, so neither release nor the destructor would reach this
        // generator. Its modifiers are released before it is deleted, because the list lives
        // inside it.
        if (generators_.size() == before) {
            release_modifiers(*this, generator->modifiers, release);
            delete_object(allocator_, generator);
        }
    }
    // Stable, so that of two generators of one name the first in the configuration is found.
    std::stable_sort(generators_.begin(), generators_.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

// Modifiers are released before the generator that holds their list. published_ is cleared too, as
// it points at modifiers that were just freed. The generation rises even when the set was empty,
// and load raises it through this call.
void ResourceGenerators::release(RenderResourceContext* context) {
    for (Entry& entry : generators_) {
        release_modifiers(*this, entry.generator->modifiers, context);
        delete_object(allocator_, entry.generator);
    }
    generators_.clear();
    published_.clear();
    ++generation_;
}

// Relies on the order load leaves behind. With names 3, 5, 5, 9, a search for 5 stops at the first
// 5, while one for 6 stops at 9, which differs, and gives null. The end test comes first because a
// name above the last has no entry to compare.
ResourceGenerator* ResourceGenerators::find(u32 name) const {
    const Entry* end = generators_.begin() + generators_.size();
    const Entry* at = std::lower_bound(generators_.begin(), end, name,
                                       [](const Entry& e, u32 n) { return e.name < n; });
    return at != end && at->name == name ? at->generator : nullptr;
}

u32 ResourceGenerators::run(u32 name, u64 layer_key, ResourceGeneratorParams& params) {
    ResourceGenerator* generator = find(name);
    return generator ? generator->run(layer_key, params) : 1;
}

void ResourceGenerators::run_layer_config(ResourceGeneratorParams& params) {
    if (!params.layer_config)
        return;
    // Each generator starts again at step 1 under its own layer's sort key, so the six step bits
    // are not shared between layers. The runs record into the same first context of params.
    for (const Layer& layer : params.layer_config->layers) {
        if (!layer.resource_generator)
            continue;
        if (ResourceGenerator* generator = find(layer.resource_generator))
            generator->run(layer.sort_key, params);
    }
}

void ResourceGenerators::note_published(GeneratorModifier& modifier) {
    published_.push_back(&modifier);
}

// bound is compared as a plain number and never dereferenced; the type is read through the set's
// own pointer. A stray value therefore yields null instead of a bad read.
GeneratorModifier* ResourceGenerators::published(u64 bound, u32 type) const {
    for (GeneratorModifier* modifier : published_)
        if (u64(reinterpret_cast<uintptr_t>(modifier)) == bound && modifier->type == type)
            return modifier;
    return nullptr;
}

void ResourceGenerators::note_step_overflow() {
    if (step_overflow_logged_)
        return;
    step_overflow_logged_ = true;
    log_info("ResourceGenerator",
             "A generator ran past step %u, the last a sort key holds: later steps record nothing",
             generator_max_step);
}

// Compares the type string with one kind after another. In the kinds whose parse can refuse, the
// modifier is deleted before it reaches the list; a failed allocation falls through to append,
// which ignores null. An element without a type string is skipped.
void parse_modifier(ResourceGenerator& generator, ModifierList& list,
                    const BinaryConfigValue& config, RenderResourceContext* create) {
    const char* type = config.get("type").to_string(nullptr);
    if (!type)
        return;
    ResourceGenerators& owner = generator.owner;
    auto is = [type](const char* name) { return std::strcmp(type, name) == 0; };
    if (is("static_branch")) {
        const GeneratorServices& services = owner.services();
        // The choice is made once, from the settings and caps given to load, and leaves no
        // modifier behind. The chosen elements go straight into the caller's list, in order, and
        // may themselves be static branches.
        bool passes = static_branch_passes(config, services.settings, services.caps);
        BinaryConfigValue chosen = config.get(passes ? "pass_modifiers" : "fail_modifiers");
        // The shorter key is read only when the longer one is nil. If both are nil, the branch
        // adds nothing.
        if (chosen.kind() == BinaryConfigKind::nil)
            chosen = config.get(passes ? "pass" : "fail");
        for (u32 i = 0, n = chosen.size(); i < n; ++i)
            parse_modifier(generator, list, chosen.element(i), create);
        return;
    }
    if (is("dynamic_branch")) {
        auto* branch = make_modifier<DynamicBranchModifier>(owner, generator);
        if (branch)
            branch->parse(config, create);
        append(list, branch, owner);
        return;
    }
    if (is("loop")) {
        auto* loop = make_modifier<LoopModifier>(owner, generator);
        if (loop)
            loop->parse(config, create);
        append(list, loop, owner);
        return;
    }
    if (is("fullscreen_pass")) {
        auto* pass = make_modifier<FullscreenPassModifier>(owner, owner);
        if (pass && !pass->parse(config, owner.services().shaders, create)) {
            delete_object(owner.allocator(), pass);
            return;
        }
        append(list, pass, owner);
        return;
    }
    if (is("compute_kernel")) {
        auto* kernel = make_modifier<ComputeKernelModifier>(owner, owner);
        if (kernel && !kernel->parse(config, owner.services().shaders)) {
            delete_object(owner.allocator(), kernel);
            return;
        }
        append(list, kernel, owner);
        return;
    }
    if (is("mesh_renderer")) {
        auto* renderer = make_modifier<MeshRendererModifier>(owner, owner);
        if (renderer && !renderer->parse(config, owner.services())) {
            delete_object(owner.allocator(), renderer);
            return;
        }
        append(list, renderer, owner);
        return;
    }
    if (is("tiled_deferred_shading")) {
        auto* tiled = make_modifier<TiledDeferredShadingModifier>(owner, owner);
        if (tiled)
            tiled->parse(config, owner.services().shaders);
        append(list, tiled, owner);
        return;
    }
    if (is("generate_mips")) {
        auto* mips = make_modifier<GenerateMipsModifier>(owner);
        if (mips && !mips->parse(config)) {
            delete_object(owner.allocator(), mips);
            return;
        }
        append(list, mips, owner);
        return;
    }
    if (is("deferred_shading")) {
        auto* deferred = make_modifier<DeferredShadingModifier>(owner, owner);
        if (deferred)
            deferred->parse(config, owner.services());
        append(list, deferred, owner);
        return;
    }
    if (is("atlased_shadow_mapping")) {
        auto* atlas = make_modifier<AtlasedShadowMappingModifier>(owner, owner);
        if (atlas) {
            atlas->parse(config);
            owner.note_published(*atlas);
        }
        append(list, atlas, owner);
        return;
    }
    if (is("cascaded_shadow_mapping")) {
        auto* cascades = make_modifier<CascadedShadowMappingModifier>(owner, owner);
        if (cascades && !cascades->parse(config)) {
            delete_object(owner.allocator(), cascades);
            return;
        }
        append(list, cascades, owner);
        return;
    }
    if (is("stream_capture")) {
        auto* capture = make_modifier<StreamCaptureModifier>(owner, owner);
        if (capture && !capture->parse(config, owner.services(), create)) {
            delete_object(owner.allocator(), capture);
            return;
        }
        append(list, capture, owner);
        return;
    }
}

// Dispatches on the type tag, so a new kind needs a case here as well as in parse_modifier.
// Dynamic branches, loops and cascaded shadows get the bare layer key and the counter itself, and
// so are handed on before the step limit is checked. The other kinds take one step and receive a
// finished key.
void run_modifier(ResourceGenerator& generator, GeneratorModifier& modifier, RenderContext& context,
                  u64 layer_key, u32* step, ResourceGeneratorParams& params) {
    switch (modifier.type) {
    case modifier_dynamic_branch:
        static_cast<DynamicBranchModifier&>(modifier).run(context, layer_key, step, params);
        return;
    case modifier_loop:
        static_cast<LoopModifier&>(modifier).run(context, layer_key, step, params);
        return;
    case modifier_cascaded_shadow_mapping:
        static_cast<CascadedShadowMappingModifier&>(modifier).run(layer_key, step, params);
        return;
    default:
        break;
    }
    // Past the last step the key's step bits would spill into the bits above them.
    if (*step > generator_max_step) {
        generator.owner.note_step_overflow();
        return;
    }
    // The step is put in with an OR, so layer_key must have bits 46 to 51 clear. Step 3 sets bits
    // 46 and 47, and step 63 sets all six; 64 would set bit 52. The cast comes before the shift
    // because a 32-bit value cannot be shifted by 46.
    u64 key = layer_key | (u64(*step) << generator_step_shift);
    if (modifier.type == modifier_fullscreen_pass)
        static_cast<FullscreenPassModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_generate_mips)
        static_cast<GenerateMipsModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_mesh_renderer)
        static_cast<MeshRendererModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_tiled_deferred_shading)
        static_cast<TiledDeferredShadingModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_compute_kernel)
        static_cast<ComputeKernelModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_deferred_shading)
        static_cast<DeferredShadingModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_atlased_shadow_mapping)
        static_cast<AtlasedShadowMappingModifier&>(modifier).run(context, key, params);
    else if (modifier.type == modifier_stream_capture)
        static_cast<StreamCaptureModifier&>(modifier).run(context, key, params);
}

// Nested lists are members of their branch or loop, so they are emptied before that modifier is
// deleted. Fullscreen passes and stream captures first release what they hold into context. A new
// kind that holds nested modifiers or GPU resources needs its own case here.
void release_modifiers(ResourceGenerators& owner, ModifierList& list,
                       RenderResourceContext* context) {
    for (GeneratorModifier* modifier : list) {
        if (modifier->type == modifier_dynamic_branch) {
            auto* branch = static_cast<DynamicBranchModifier*>(modifier);
            release_modifiers(owner, branch->pass_list, context);
            release_modifiers(owner, branch->fail_list, context);
        } else if (modifier->type == modifier_loop) {
            release_modifiers(owner, static_cast<LoopModifier*>(modifier)->body, context);
        } else if (modifier->type == modifier_fullscreen_pass) {
            static_cast<FullscreenPassModifier*>(modifier)->release(context);
        } else if (modifier->type == modifier_stream_capture) {
            static_cast<StreamCaptureModifier*>(modifier)->release(context);
        }
        delete_object(owner.allocator(), modifier);
    }
    list.clear();
}

// The text need not end in a zero, which lets for_each_target_name hash names in place inside a
// longer string.
u32 generator_name_of(const char* text, u32 length) {
    return IdHash32::from_data(i32(length), text).id;
}

void generator_resource_size(const RenderResource* resource, u32 size[3]) {
    // Zeroed first, so that null and the kinds without a case below return a defined size.
    size[0] = size[1] = size[2] = 0;
    if (!resource)
        return;
    switch (resource->kind) {
    case render_resource_render_target:
    case render_resource_sized_render_target:
    case render_resource_back_buffer: {
        const auto* target = static_cast<const RenderTarget*>(resource);
        size[0] = target->width, size[1] = target->height;
        // A layer count of 0 is reported as 1: a 1280 by 720 target with 0 layers gives 1280, 720,
        // 1.
        size[2] = target->layers ? target->layers : 1;
        break;
    }
    case render_resource_texture: {
        const auto* texture = static_cast<const RenderTexture*>(resource);
        size[0] = texture->width, size[1] = texture->height, size[2] = texture->depth;
        break;
    }
    default:
        break;
    }
}

ShaderConstantBlock generator_object_constants(const ShaderInstanceEntry& pass, u8* data,
                                               const ResourceGeneratorParams& params,
                                               const RenderMaterial* material,
                                               const Matrix4x4& view, const Matrix4x4& projection,
                                               const Matrix4x4& world) {
    // Works on a copy of the pass's block, so pointing data at this draw's constants leaves the
    // pass's own block as it was. The copy is returned by value, and the pointer to it in object
    // is used only within this call.
    ShaderConstantBlock block = *pass.constants;
    block.data = data;
    ObjectShaderContext object;
    object.device = params.device;
    object.block = &block;
    object.material = material;
    object.resource_set = params.resource_set;
    object.constant_set = params.shader_variables;
    // The previous world matrix is set to the current one, so the draw counts as one that has not
    // moved since the last frame.
    object.world = object.last_world = world;
    object.view = view;
    object.projection = projection;
    pass.instance->bindings.apply(object);
    return block;
}

// Writes only what the config names: with "output" or "depth_stencil_target" absent, the caller's
// values stay, so the caller must start them at 0 to mean no target. Names fill slots from 0 in
// text order, and two names leave slot 2 onwards untouched.
void parse_generator_targets(const BinaryConfigValue& config, u32* outputs, u32 max_outputs,
                             u32& depth_stencil_target) {
    if (const char* output = config.get("output").to_string(nullptr)) {
        u32 slot = 0;
        for_each_target_name(output, [&](u32 name) {
            if (slot < max_outputs)
                outputs[slot++] = name;
        });
    }
    if (const char* depth = config.get("depth_stencil_target").to_string(nullptr))
        depth_stencil_target = IdHash32(depth).id;
}

void generator_batch_from_mesh(const MeshData& mesh, DrawBatch& batch) {
    // Cleared first, so that filling the same batch again replaces the old mesh's streams instead
    // of adding to them.
    batch.resources.clear();
    batch.resources.push_back(render_resource_id(mesh.vertices.kind, mesh.vertices.handle));
    batch.resources.push_back(render_resource_id(mesh.indices.kind, mesh.indices.handle));
    batch.resources.push_back(render_resource_id(mesh.layout.kind, mesh.layout.handle));
    batch.primitive_type = 0;
    batch.start_vertex = 0;
    // Three indices make a triangle: 36 indices give 12 primitives. The division rounds down, so
    // one or two left-over indices are not drawn.
    batch.primitive_count = mesh.indices.index_count / 3;
    batch.start_index = 0;
    batch.vertex_count = mesh.vertices.vertex_count;
    batch.instance_count = 1;
}

void generator_write_floats(const ShaderVariableCursor& cursor, const f32* values, u32 count) {
    if (!cursor.found() || !cursor.data)
        return;
    // Cut to the variable's size so that a write cannot run into its neighbour: four floats are 16
    // bytes, but a 12-byte variable takes just the first three. values must hold at least as many
    // bytes as are copied.
    u32 bytes = std::min<u32>(4 * count, cursor.size());
    // One variable can sit at several offsets, and each gets the same values; an offset of none
    // marks a place where it is absent.
    for (u32 offset : cursor.offsets) {
        if (offset != ShaderVariableCursor::none)
            std::memcpy(cursor.data + offset, values, bytes);
    }
}

// A name of 0 stands for no target and is not looked up, so a null result alone does not tell an
// unused slot from a missing target; callers that care test the name too. Without a device the
// resource is returned as the set holds it, unresolved.
RenderResource* generator_render_target(const ResourceGeneratorParams& params, u32 name) {
    if (!params.resource_set || !name)
        return nullptr;
    RenderResource* resource = params.resource_set->find(name);
    return resource && params.device ? params.device->resolve_resource(resource, -1) : resource;
}

} // namespace korvalin

namespace korvalin {

namespace {

// Null both when there are no render settings at all and when none has this name, so the two
// readers below need a single test for their fallback.
const RenderVariant* find_setting(const char* name) {
    const RenderSettings* settings = render_settings();
    return settings ? settings->find(IdHash32(name).id) : nullptr;
}

} // namespace

f32 generator_setting_number(const char* name, f32 fallback) {
    const RenderVariant* setting = find_setting(name);
    // The kind is checked before the value is read: a bool setting asked for as a number gives
    // fallback, not 0 or 1.
    return setting && setting->kind == render_variant_number ? setting->number : fallback;
}

bool generator_setting_bool(const char* name, bool fallback) {
    const RenderVariant* setting = find_setting(name);
    return setting && setting->kind == render_variant_bool ? setting->boolean != 0 : fallback;
}

} // namespace korvalin
