// Per-draw automatic shader variables. BM_apply_bindings: ObjectShaderBindings::apply for a
// typical program (world, view_proj, world_view_proj, bounding_volume and, with argument 1, 16
// "lights" ranked from 50 frustum lights), against BM_lookup_per_draw, which writes the same
// values after finding each variable by name at every draw, as a renderer without bindings
// would.
// BM_rank_lights: the light ranking alone (16 of 50), against BM_partial_sort_lights, which
// scores the same lights and orders them with std::partial_sort.
#include "bench/bench_ratios.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/object_lights.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

// Must stay at or above max_object_lights, since the partial sort below takes that many entries
// from an array of this size.
constexpr u32 frustum_light_count = 50;

u32 id32(const char* name) {
    return IdHash32(name).id;
}

// Builds a repeatable light from its index, so every run ranks the same set. Distances run from 2
// to 8 and brightness from 0.2 to 1.2; light 3 gets angle 2.1, distance 5 and, as 111 % 11 is 1,
// brightness 0.3.
Matrix4x4 light_record(u32 i) {
    f32 angle = f32(i) * 0.7f;
    f32 distance = 2.0f + f32(i % 7);
    f32 brightness = 0.2f + f32((i * 37) % 11) / 10.0f;
    Matrix4x4 m = {{{distance * std::cos(angle), distance * std::sin(angle), 1.0f, f32(i % 3 == 0)},
                    {0.0f, 0.0f, -1.0f, 0.1f},
                    {1.0f, 0.1f, 1.0f, 2.0f},
                    {brightness, brightness * 0.8f, brightness * 0.6f, 1.0f}}};
    return m;
}

// lit: the program has "lights"; otherwise the same room holds a material array.
struct Scene {
    explicit Scene(bool lit = true)
        : program(default_allocator()), instance(default_allocator()),
          environment(default_allocator()) {
        // Offsets are packed by hand. A matrix takes 64 bytes, so the 16-element array fills 256
        // to 1280 and the 16-byte tint ends at 1296, the size given to the buffer below. Renaming
        // the array for the unlit case leaves the layout unchanged.
        const ShaderVariable variables[] = {
            {shader_matrix4x4, 1, id32("world"), 0},
            {shader_matrix4x4, 1, id32("view_proj"), 64},
            {shader_matrix4x4, 1, id32("world_view_proj"), 128},
            {shader_matrix4x4, 1, id32("bounding_volume"), 192},
            {shader_matrix4x4_array, 16, id32(lit ? "lights" : "palette"), 256},
            {shader_vector4, 1, id32("tint"), 1280}};
        ShaderConstantBufferDesc desc(default_allocator());
        for (const ShaderVariable& v : variables)
            desc.variables.push_back(v);
        desc.size = 1296;
        desc.offset = 32;
        program.constant_buffers.push_back(desc);
        program.resources.push_back({id32("object"), shader_resource_local_constants, 0});
        program.instance_data_size = 32 + 1296;
        // The program is filled in and attached before bind and init, because both are handed only
        // the instance and reach the program through it.
        instance.program = &program;
        instance.bindings.bind(instance);
        block.init(instance, nullptr);

        // The 50 has to match frustum_light_count, the number of records uploaded below. This
        // variable is added first because records is later taken from variable 0.
        environment.add_variable({shader_matrix4x4_array, 50, id32("frustum_lights"), 0});
        environment.add_variable({shader_scalar, 1, id32("n_frustum_lights"), 0});
        environment.rebuild();
        for (u32 i = 0; i < frustum_light_count; ++i)
            lights.push_back(light_record(i));
        environment.set_matrix_array(id32("frustum_lights"), lights.data(), frustum_light_count);
        environment.set_scalar(id32("n_frustum_lights"), f32(frustum_light_count));

        // The context points at members of this Scene, so a Scene must stay where it was built:
        // the context of a copy would still refer to the original's block, environment and bounds.
        context.block = &block;
        context.constant_set = &environment;
        context.bounds = &bounds;
        context.world = Matrix4x4::identity();
        context.world.m[3][0] = 0.5f;
        context.view = Matrix4x4::identity();
        context.projection = Matrix4x4::identity();
        // With row vectors, w becomes z + 1, so the projection is no longer the identity and its
        // products differ from the view.
        context.projection.m[2][3] = 1.0f;
        records = reinterpret_cast<const f32*>(environment.variable_data(0));
        sphere = transform_bounding_sphere(bounding_sphere_from_box(bounds), context.world);
    }
    // Runs before the members are destroyed, so the block is still intact when its bytes are
    // released.
    ~Scene() { default_allocator().deallocate(block.data); }

    ShaderProgram program;
    ShaderProgramInstance instance;
    ShaderConstantBlock block;
    ShaderConstantSet environment;
    std::vector<Matrix4x4> lights;
    BoundingVolume bounds{{-1, -1, -1}, {1, 1, 1}, 10};
    ObjectShaderContext context;
    // Points into the environment's storage, 16 floats to a light: light 3 starts at float 48.
    const f32* records;
    BoundingSphere sphere;
};

// Argument 1: with the "lights"; 0: without.
void BM_apply_bindings(benchmark::State& state) {
    Scene s(state.range(0) != 0); // per run: it lives inside the engine's allocator set
    for (auto _ : state) {
        s.instance.bindings.apply(s.context);
        benchmark::DoNotOptimize(s.block.data);
    }
}

// The same values, each variable found by name in the block at every draw.
void BM_lookup_per_draw(benchmark::State& state) {
    bool lit = state.range(0) != 0;
    Scene s(lit);
    ObjectShaderContext& c = s.context;
    for (auto _ : state) {
        // One cursor serves every variable; each init replaces the previous result, so its offset
        // is used before the next lookup.
        ShaderVariableCursor cursor;
        cursor.init(id32("world"), s.block);
        write_transposed(s.block.data + cursor.offsets[0], c.world);
        cursor.init(id32("view_proj"), s.block);
        write_transposed(s.block.data + cursor.offsets[0], multiply_matrices(c.view, c.projection));
        cursor.init(id32("world_view_proj"), s.block);
        // Recomputes world * view instead of reusing the view_proj product, which makes three
        // matrix multiplications per draw.
        write_transposed(s.block.data + cursor.offsets[0],
                         multiply_matrices(multiply_matrices(c.world, c.view), c.projection));
        cursor.init(id32("bounding_volume"), s.block);
        write_bounding_volume(c, cursor.offsets[0], 0);
        // The unlit block calls its array "palette", so a search for "lights" would have no slot
        // to write to.
        if (lit) {
            cursor.init(id32("lights"), s.block);
            write_object_lights(c, cursor.offsets[0], cursor.count);
        }
        benchmark::DoNotOptimize(s.block.data);
    }
}

void BM_rank_lights(benchmark::State& state) {
    Scene s;
    i32 chosen[max_object_lights];
    for (auto _ : state) {
        rank_lights(s.sphere, s.records, frustum_light_count, max_object_lights, chosen);
        benchmark::DoNotOptimize(chosen);
    }
}

void BM_partial_sort_lights(benchmark::State& state) {
    Scene s;
    f32 scores[frustum_light_count];
    u32 order[frustum_light_count];
    i32 chosen[max_object_lights];
    for (auto _ : state) {
        // Both arrays are refilled in each iteration. The sort permutes order, and without the
        // reset later iterations would start from an already ranked list.
        for (u32 i = 0; i < frustum_light_count; ++i) {
            scores[i] = score_light(s.records + 16 * i, s.sphere);
            order[i] = i;
        }
        std::partial_sort(order, order + max_object_lights, order + frustum_light_count,
                          [&](u32 a, u32 b) { return scores[a] > scores[b]; });
        // Slots whose light scores zero or less get -1. With 10 lights scoring above zero, slots 0
        // to 9 hold their indices, best first, and the rest hold -1.
        for (u32 i = 0; i < max_object_lights; ++i)
            chosen[i] = scores[order[i]] > 0.0f ? i32(order[i]) : -1;
        benchmark::DoNotOptimize(chosen);
    }
}

// Both benchmarks take the same arguments, so each lookup run has a bindings run over the same
// kind of scene to be compared with.
BENCHMARK(BM_apply_bindings)->Arg(0)->Arg(1);
BENCHMARK(BM_lookup_per_draw)->Arg(0)->Arg(1);
BENCHMARK(BM_rank_lights);
BENCHMARK(BM_partial_sort_lights);

// Initialising this constant registers the rules during static initialisation; each pair names the
// baseline first and the engine's path second.
const bool ratios = bench::add_ratio_rules(
    {{"BM_lookup_per_draw", "BM_apply_bindings"}, {"BM_partial_sort_lights", "BM_rank_lights"}});

} // namespace
} // namespace korvalin
