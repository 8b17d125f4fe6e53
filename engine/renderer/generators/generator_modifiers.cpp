/*
 * Parses and runs modifiers that contain other modifiers, plus one leaf that rebuilds mips.
 * Parsing hands each nested config element to parse_modifier with the list it belongs to. At run
 * time a branch tests its conditions and runs one of its two lists, while a loop repeats its body
 * and points named bindings at successive array elements. The caller's step counter is passed down
 * by pointer through every nested run, so steps inside a branch or loop continue the caller's
 * sequence. The mip modifier instead receives a finished key and leaves the counter alone.
 */
#include "renderer/generators/generator_modifiers.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource.h"
#include "renderer/twins/render_shading_environment.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

// The list under key, or under the shorter key when that is absent.
BinaryConfigValue modifier_list(const BinaryConfigValue& config, const char* key,
                                const char* short_key) {
    // Only a nil value falls back: an empty list under the long key still wins over a filled one
    // under the short key.
    BinaryConfigValue list = config.get(key);
    return list.kind() == BinaryConfigKind::nil ? config.get(short_key) : list;
}

void parse_list(ResourceGenerator& generator, ModifierList& list, const BinaryConfigValue& array,
                RenderResourceContext* create) {
    for (u32 i = 0, n = array.size(); i < n; ++i)
        parse_modifier(generator, list, array.element(i), create);
}

void run_list(ResourceGenerator& generator, ModifierList& list, RenderContext& context,
              u64 layer_key, u32* step, ResourceGeneratorParams& params) {
    for (GeneratorModifier* modifier : list) {
        run_modifier(generator, *modifier, context, layer_key, step, params);
        // Advances after every modifier, on top of whatever a nested run added through the same
        // pointer. A branch whose chosen list holds two plain modifiers therefore moves the
        // counter by three: two inside, one here.
        ++*step;
    }
}

// One "shading_environment" member of a branch: "name", or "name.c" comparing component c.
bool environment_member_holds(const RenderShadingEnvironment& environment, const char* key,
                              const BinaryConfigValue& expected) {
    // The text before the dot is hashed as the variable name, so "tint.y" looks up "tint" and
    // compares component 1. A key that starts with a dot has no name part and is hashed whole.
    const char* dot = std::strchr(key, '.');
    if (dot == key)
        dot = nullptr;
    u32 name = dot ? IdHash32::from_data(i32(dot - key), key).id : IdHash32(key).id;
    u32 component = 0;
    if (dot) {
        const char* components = "xyzw";
        // The dot[1] test matters for a key ending in a dot: strchr would match the terminating
        // zero and yield component 4. Such a key, like an unknown letter, selects component 0.
        const char* at = dot[1] ? std::strchr(components, dot[1]) : nullptr;
        component = at ? u32(at - components) : 0;
    }
    f32 wanted;
    switch (expected.kind()) {
    case BinaryConfigKind::boolean:
        wanted = expected.to_bool(false) ? 1.0f : 0.0f;
        break;
    case BinaryConfigKind::integer:
    case BinaryConfigKind::number:
        wanted = expected.to_float(0.0f);
        break;
    default:
        // A string, list, object or nil can't be compared with a float, so the condition fails.
        return false;
    }
    const ShaderVariable* variable = environment.find_variable(name);
    const u8* value = environment.variable_value(name);
    if (!variable || !value)
        return false;
    // A scalar ignores any component suffix. For vectors the type value doubles as the highest
    // valid component index, which relies on the vector types being numbered consecutively; a
    // component past the end fails the condition instead of reading the next variable's bytes.
    if (variable->type == shader_scalar)
        component = 0;
    else if (variable->type < shader_vector2 || variable->type > shader_vector4 ||
             component > variable->type)
        return false;
    f32 current;
    std::memcpy(&current, value + 4 * component, 4);
    // Exact float equality: a value that is computed or blended matches only if it lands on
    // precisely the configured number.
    return current == wanted;
}

} // namespace

DynamicBranchModifier::DynamicBranchModifier(ResourceGenerator& owner)
    : GeneratorModifier(modifier_dynamic_branch), generator(owner),
      pass_list(owner.owner.allocator()), fail_list(owner.owner.allocator()) {}

void DynamicBranchModifier::parse(const BinaryConfigValue& config, RenderResourceContext* create) {
    render_settings = config.get("render_settings");
    render_caps = config.get("render_caps");
    shading_environment = config.get("shading_environment");
    parse_list(generator, pass_list, modifier_list(config, "pass_modifiers", "pass"), create);
    parse_list(generator, fail_list, modifier_list(config, "fail_modifiers", "fail"), create);
}

// All three groups must hold. A group absent from the config is skipped, but a settings or caps
// group that is present fails when its service is missing.
bool DynamicBranchModifier::passes(const ResourceGeneratorParams& params) const {
    const GeneratorServices& services = generator.owner.services();
    if (render_settings.kind() != BinaryConfigKind::nil &&
        !(services.settings && services.settings->matches(render_settings)))
        return false;
    if (render_caps.kind() != BinaryConfigKind::nil &&
        !(services.caps && services.caps->matches(render_caps)))
        return false;
    if (shading_environment.kind() != BinaryConfigKind::object)
        return true;
    for (u32 i = 0, n = shading_environment.size(); i < n; ++i) {
        // Conditions on an environment fail without one.
        if (!params.shading_environment ||
            !environment_member_holds(*params.shading_environment, shading_environment.key_at(i),
                                      shading_environment.member_at(i)))
            return false;
    }
    return true;
}

void DynamicBranchModifier::run(RenderContext& context, u64 layer_key, u32* step,
                                ResourceGeneratorParams& params) {
    run_list(generator, passes(params) ? pass_list : fail_list, context, layer_key, step, params);
}

LoopModifier::LoopModifier(ResourceGenerator& owner)
    : GeneratorModifier(modifier_loop), generator(owner),
      indexed_variables(owner.owner.allocator()), body(owner.owner.allocator()) {}

void LoopModifier::parse(const BinaryConfigValue& config, RenderResourceContext* create) {
    parse_list(generator, body, config.get("modifiers"), create);
    count_variable = IdHash32(config.get("count_variable").to_string("")).id;
    BinaryConfigValue indexed = config.get("indexed_variables");
    indexed_variables.set_capacity(indexed.size());
    for (u32 i = 0, n = indexed.size(); i < n; ++i) {
        BinaryConfigValue entry = indexed.element(i);
        indexed_variables.push_back({IdHash32(entry.get("source_array").to_string("")).id,
                                     IdHash32(entry.get("variable").to_string("")).id});
    }
}

// Body modifiers run in order for each element, each taking a step of its own: three elements and
// two plain modifiers use six steps, so no two iterations share one.
void LoopModifier::run(RenderContext& context, u64 layer_key, u32* step,
                       ResourceGeneratorParams& params) {
    const RenderShadingEnvironment* environment = params.shading_environment;
    if (!environment || !params.bindings)
        return;
    const ShaderVariable* count = environment->find_variable(count_variable);
    if (!count)
        return;
    for (u32 i = 0; i < count->count; ++i) {
        for (GeneratorModifier* modifier : body) {
            // Bindings are written again before every body modifier, not once per iteration, so a
            // nested loop that rebinds the same name can't leave its address behind for the next
            // modifier here.
            for (const IndexedVariable& indexed : indexed_variables) {
                const ShaderVariable* source = environment->find_variable(indexed.source_array);
                // Only an element inside the environment's current block is ever bound.
                const u8* base = environment->variable_value(indexed.source_array);
                // Element stride in bytes, from the type's distance to shader_scalar_array: two
                // types further on gives 4 * 3 = 12, so element 5 starts at byte 60. Other types
                // get 0, which binds the same base address in every iteration.
                u32 size = source && source->type >= shader_scalar_array &&
                                   source->type <= shader_vector3_array
                               ? 4 * (source->type - shader_scalar_array + 1)
                               : 0;
                // The count variable may be longer than a source array. Past the source's end the
                // binding isn't touched and keeps its earlier value, while the body still runs.
                if (!base || (size && i >= source->count))
                    continue;
                auto bound = params.bindings->find_or_insert(indexed.variable);
                // The address points straight into the environment's value block, so it is usable
                // only while that block stays in place.
                if (bound != params.bindings->end())
                    bound->value = u64(reinterpret_cast<uintptr_t>(base + i * size));
            }
            run_modifier(generator, *modifier, context, layer_key, step, params);
            ++*step;
        }
    }
}

bool GenerateMipsModifier::parse(const BinaryConfigValue& config) {
    const char* name = config.get("target").to_string(nullptr);
    if (!name) {
        log_info("ResourceGenerator", "A generate_mips modifier without a \"target\" is left out");
        return false;
    }
    target = IdHash32(name).id;
    return true;
}

void GenerateMipsModifier::run(RenderContext& context, u64 key, ResourceGeneratorParams& params) {
    RenderResource* resource = generator_render_target(params, target);
    if (!resource) {
        if (!missing_logged)
            log_info("ResourceGenerator", "generate_mips: no render target %08x in the set",
                     target);
        missing_logged = true;
        return;
    }
    context.generate_mips(resource->handle, key);
}

} // namespace korvalin
