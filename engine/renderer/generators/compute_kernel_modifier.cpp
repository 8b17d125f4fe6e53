/*
 * Sizes and records one compute dispatch per run. Parsing checks the thread counts and dividers,
 * and picks either a material or a shader as the source of the program. Each run first resolves
 * every target it needs, so a missing one ends it before anything is recorded. It then unbinds the
 * colour outputs, submits the batch and fills the constants in the memory that the submission
 * returned.
 */
#include "renderer/generators/compute_kernel_modifier.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/render_shading_environment.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

constexpr const char* axis_keys[3] = {"thread_count_x", "thread_count_y", "thread_count_z"};

} // namespace

ComputeKernelModifier::ComputeKernelModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_compute_kernel), inputs(owner.allocator()),
      shader(owner.allocator()), batch(owner.allocator()) {
    // A compute-only record: no vertices, one instance.
    batch.primitive_count = 0;
    batch.instance_count = 1;
}

ComputeKernelModifier::~ComputeKernelModifier() {
    shader.clear();
}

bool ComputeKernelModifier::parse(const BinaryConfigValue& config, ShaderManager* shaders) {
    for (u32 axis = 0; axis < 3; ++axis) {
        thread_counts[axis] = config.get(axis_keys[axis]);
        BinaryConfigKind kind = thread_counts[axis].kind();
        if (kind != BinaryConfigKind::integer && kind != BinaryConfigKind::string) {
            log_info("ResourceGenerator",
                     "A compute_kernel whose \"%s\" is neither an integer nor a render target "
                     "name is left out",
                     axis_keys[axis]);
            return false;
        }
    }
    BinaryConfigValue divider = config.get("thread_count_divider");
    if (divider.kind() != BinaryConfigKind::nil) {
        // A wrong kind or length fails at once, and the loop stops at the first bad element.
        // Without the key the dividers keep their default of 1.
        bool whole = divider.kind() == BinaryConfigKind::array && divider.size() == 3;
        for (u32 axis = 0; whole && axis < 3; ++axis) {
            BinaryConfigValue value = divider.element(axis);
            // A divider of 0 would divide the extent by zero.
            whole = value.kind() == BinaryConfigKind::integer && value.to_int(0) > 0;
            dividers[axis] = whole ? u32(value.to_int(1)) : 1;
        }
        if (!whole) {
            log_info("ResourceGenerator",
                     "A compute_kernel whose \"thread_count_divider\" is not three positive "
                     "integers is left out");
            return false;
        }
    }
    material = IdHash32(config.get("material").to_string("")).id;
    if (!material) {
        // The modifier's own shader is looked up only when the material id is 0, so a configured
        // material takes precedence. Without a shader manager the cache is left unfilled.
        if (const char* name = config.get("shader").to_string(nullptr))
            if (shaders)
                shaders->find_shader(IdHash32(name).id, shader);
    }
    // One string can name several targets, and their order sets the N of "input_textureN".
    if (const char* input = config.get("input").to_string(nullptr))
        for_each_target_name(input, [&](u32 name) { inputs.push_back(name); });
    return true;
}

void ComputeKernelModifier::run(RenderContext& context, u64 key, ResourceGeneratorParams& params) {
    // Logs the first missing target only. It returns nothing, so callers can log and leave the run
    // in one statement.
    auto skip_missing = [&](u32 name) {
        if (!missing_logged)
            log_info("ResourceGenerator",
                     "compute_kernel: no render target %08x in the set; the dispatch is skipped",
                     name);
        missing_logged = true;
    };

    // The grid first: a target the set lacks leaves nothing to size it by.
    for (u32 axis = 0; axis < 3; ++axis) {
        const BinaryConfigValue& count = thread_counts[axis];
        f32 extent;
        // A string names a target whose size is read now, on the matching axis; otherwise the
        // integer itself is the extent.
        if (count.kind() == BinaryConfigKind::string) {
            u32 name = IdHash32(count.to_string("")).id;
            RenderResource* target = generator_render_target(params, name);
            if (!target)
                return skip_missing(name);
            u32 size[3];
            generator_resource_size(target, size);
            extent = f32(size[axis]);
        } else {
            extent = f32(count.to_int(0));
        }
        // Rounds up so that a partly filled last group still covers the edge: 1080 rows with a
        // divider of 16 give 67.5, hence 68 groups. A zero or negative extent becomes 0 before the
        // unsigned conversion.
        f32 groups = std::ceil(extent / f32(dividers[axis]));
        batch.group_count[axis] = groups > 0.0f ? u32(groups) : 0;
    }
    // Checked before anything is recorded, which also lets the last loop use each input without a
    // null test.
    for (u32 input : inputs) {
        if (!generator_render_target(params, input))
            return skip_missing(input);
    }

    const RenderMaterial* found = material && params.shading_environment
                                      ? params.shading_environment->find_resource(material)
                                      : nullptr;
    // A material found in the environment supplies its own program cache; otherwise the modifier's
    // cache is used. The context's pass slot selects the entry.
    ShaderInstanceEntry pass = (found ? found->cache : shader).entry(context.pass_slot());

    // A target the kernel writes as storage must not stay bound as a colour output.
    context.begin_state_block(key);
    for (u32 slot = 0; slot < 8; ++slot)
        context.set_render_target(slot, nullptr, 0);
    context.end_state_block();

    // Without a program instance or constants nothing is submitted and the run ends here, although
    // the unbinding above stays recorded.
    u8* data = pass.instance && pass.constants ? context.submit_draw(batch, pass, key, 0, 0.0f)
                                               : nullptr;
    if (!data)
        return;
    // A dispatch has no object placement, so both matrices are identity.
    ShaderConstantBlock block = generator_object_constants(
        pass, data, params, found, Matrix4x4::identity(), Matrix4x4::identity());
    char name[48];
    for (u32 i = 0; i < inputs.size(); ++i) {
        RenderResource* input = generator_render_target(params, inputs[i]);
        std::snprintf(name, sizeof name, "input_texture%i", i32(i));
        // The handle is written only if the program declares the variable, so a kernel may leave
        // an input unused.
        if (u8* slot = find_shader_variable(name, block))
            std::memcpy(slot, &input->handle, 4);
        u32 size[3];
        generator_resource_size(input, size);
        // Only width and height are passed on, as two floats, even for a target with depth.
        const f32 extent[2] = {f32(size[0]), f32(size[1])};
        ShaderVariableCursor cursor;
        std::snprintf(name, sizeof name, "input_texture%i_size", i32(i));
        cursor.init(IdHash32(name).id, block);
        generator_write_floats(cursor, extent, 2);
    }
}

} // namespace korvalin
