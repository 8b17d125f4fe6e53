/*
 * Records one compute dispatch that covers a render target in 16 x 16 pixel groups and fills its
 * constant block with the visible lights. parse looks up the shader and keeps the hash of the
 * output's name; run sizes the batch from that output, submits it, and then writes through the
 * constant memory the submission returned. Light data is gathered in packed temporary arrays first
 * and spread to the block's stride at the end.
 */
#include "renderer/generators/tiled_deferred_shading_modifier.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/world/render_world.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 element_stride = 16;

// Copies the gathered three-float elements into the block at the arrays' 16-byte stride, no more
// than the variable holds.
void write_elements(const ShaderVariableCursor& cursor, const f32* elements, u32 count) {
    if (!cursor.found() || !cursor.data || cursor.offsets[0] == ShaderVariableCursor::none)
        return;
    u32 bytes = cursor.size();
    // The bound tests the 12 bytes written, not the whole stride, so a last element without
    // padding still fits: a variable of 44 bytes takes three elements, at offsets 0, 16 and 32.
    for (u32 i = 0; i < count && i * element_stride + 12 <= bytes; ++i)
        std::memcpy(cursor.data + cursor.offsets[0] + i * element_stride, elements + 3 * i, 12);
}

} // namespace

void light_screen_circle(const f32 p[3], const Matrix4x4& view, const Matrix4x4& projection,
                         f32 circle[3]) {
    const auto& V = view.m;
    // Row vector times matrix, so the translation is added from row 3.
    f32 vx = p[0] * V[0][0] + p[1] * V[1][0] + p[2] * V[2][0] + V[3][0];
    f32 vy = p[0] * V[0][1] + p[1] * V[1][1] + p[2] * V[2][1] + V[3][1];
    f32 vz = p[0] * V[0][2] + p[1] * V[1][2] + p[2] * V[2][2] + V[3][2];
    // View y is the depth. The small term keeps a light at vy = 0 from dividing by zero (w is then
    // about 10 million), and fabs keeps the scale positive for a light behind the camera.
    f32 w = 1.0f / std::fabs(vy + 0.0000001f);
    f32 sx = projection.m[0][0] * vx * w;
    f32 sy = projection.m[2][1] * vz * w;
    f32 sx8 = projection.m[0][0] * (vx + 8.0f) * w;
    f32 sy8 = projection.m[2][1] * (vz + 8.0f) * w;
    circle[0] = sx;
    circle[1] = sy;
    // The light's own position cancels out, which leaves 8 * w * sqrt(m[0][0]^2 + m[2][1]^2): with
    // both scales 1 and a depth of 8, the radius is about 1.41.
    circle[2] = std::sqrt((sx - sx8) * (sx - sx8) + (sy - sy8) * (sy - sy8));
}

TiledDeferredShadingModifier::TiledDeferredShadingModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_tiled_deferred_shading), shader(owner.allocator()),
      batch(owner.allocator()) {
    // These values hold for every run; the first two group counts depend on the output's size and
    // are set in run.
    batch.primitive_count = 0;
    batch.instance_count = 1;
    batch.group_count[2] = 1;
}

TiledDeferredShadingModifier::~TiledDeferredShadingModifier() {
    shader.clear();
}

void TiledDeferredShadingModifier::parse(const BinaryConfigValue& config, ShaderManager* shaders) {
    if (const char* name = config.get("shader").to_string(nullptr))
        if (shaders)
            shaders->find_shader(IdHash32(name).id, shader);
    output = IdHash32(config.get("output").to_string("")).id;
}

void TiledDeferredShadingModifier::run(RenderContext& context, u64 key,
                                       ResourceGeneratorParams& params) {
    RenderResource* target = generator_render_target(params, output);
    if (!target) {
        if (!missing_logged)
            log_info("ResourceGenerator",
                     "tiled_deferred_shading: no render target %08x in the set; the dispatch is "
                     "skipped",
                     output);
        missing_logged = true;
        return;
    }
    u32 size[3];
    generator_resource_size(target, size);
    // 0.0625 is 1/16, and rounding up adds a group for a partial tile: a width of 1920 gives 120
    // groups, 1930 gives 121.
    batch.group_count[0] = u32(std::ceil(f32(size[0]) * 0.0625f));
    batch.group_count[1] = u32(std::ceil(f32(size[1]) * 0.0625f));

    ShaderInstanceEntry pass = shader.entry(context.pass_slot());
    // The submission comes before the constants are written because it returns the memory they go
    // into. A pass without an instance or constants is not submitted.
    u8* data = pass.instance && pass.constants ? context.submit_draw(batch, pass, key, 0, 0.0f)
                                               : nullptr;
    if (!data)
        return;
    ShaderConstantBlock block = generator_object_constants(
        pass, data, params, nullptr, Matrix4x4::identity(), Matrix4x4::identity());

    const PodArray<const RenderLight*>* lights =
        params.world ? &params.world->visible_lights() : nullptr;
    u32 n = lights ? lights->size() : 0;
    ShaderVariableCursor cursor;
    cursor.init_in_buffer("Lights", "n_lights", block);
    const f32 count = f32(n);
    // Written as a float, and before the early return, so that a run without lights still tells
    // the program that the count is 0.
    generator_write_floats(cursor, &count, 1);
    if (!n)
        return;

    // The arrays hold three packed floats per light, element i starting at 3 * i, and live only
    // until the end of this run.
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<f32> positions(temp), circles(temp), colours(temp);
    positions.resize(3 * n);
    circles.resize(3 * n);
    colours.resize(3 * n);
    const Matrix4x4 identity = Matrix4x4::identity();
    const Matrix4x4& view = params.camera ? params.camera->view : identity;
    const Matrix4x4& projection = params.camera ? params.camera->projection_matrix : identity;
    for (u32 i = 0; i < n; ++i) {
        Matrix4x4 world = (*lights)[i]->world();
        f32* p = positions.data() + 3 * i;
        p[0] = world.m[3][0], p[1] = world.m[3][1], p[2] = world.m[3][2];
        light_screen_circle(p, view, projection, circles.data() + 3 * i);
        const Vector3& colour = (*lights)[i]->settings.color;
        f32* c = colours.data() + 3 * i;
        c[0] = colour.x, c[1] = colour.y, c[2] = colour.z;
    }
    const struct {
        const char* name;
        const PodArray<f32>& values;
    } arrays[] = {{"light_positions", positions},
                  {"light_screen_spheres", circles},
                  {"light_colors", colours}};
    for (const auto& array : arrays) {
        cursor.init_in_buffer("Lights", array.name, block);
        write_elements(cursor, array.values.data(), n);
    }
}

} // namespace korvalin
