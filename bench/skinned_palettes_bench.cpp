// Skinned characters in three views of a frame: the main view and two shadow cascades, as the
// render jobs record them, each view drawing every character's batches with their bone matrices.
//
// 200 characters, each a scene graph of a root and 48 bone nodes, a skin of 48 bones and three
// batches of 24 bones apiece (the sets overlap, as a body, a head and gear share the spine). The
// main view's program reads this frame's bones and the previous frame's (motion vectors), the
// cascades' program this frame's only. Every frame moves every bone node through the world's
// stream and applies it, then records the three views into recording contexts (no device).
//
// BM_skinned_frame is the whole frame (apply and three views), without a job pool and with one
// of four workers; its counter "palette_builds" is the bone palettes the render world built per
// frame, one per character. The pair below it
// isolates the bone matrices of one frame: BM_bones_per_batch multiplies every bone of every
// batch in every view, as drawing without palettes must; BM_bones_from_palettes builds each
// character's palettes once and copies them into every view's batches.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_scene_graph.h"
#include "tests/support/data_fixture.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/render_world_pair.h"
#include "tools/data_writer/material_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 character_count = 200;
constexpr u32 bone_count = 48;
constexpr u32 node_count = bone_count + 1;
constexpr u32 batch_count = 3;
constexpr u32 bones_per_batch = 24;
constexpr u32 view_count = 3;
constexpr u32 main_slot = 1;
constexpr u32 shadow_slot = 2;

Matrix4x4 translation(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x, m.m[3][1] = y, m.m[3][2] = z;
    return m;
}

// A program of one pass in layer configuration 1 with the world at 0, then the bones, then (when
// asked) the previous frame's bones.
struct SkinningProgram {
    explicit SkinningProgram(bool last_bones) : data(64 + 2 * bones_per_batch * 64) {
        program.passes.resize(1);
        program.passes[0] = ShaderPass{}; // resizing leaves the slot as the heap had it
        program.passes[0].layer_configs[1] = {0, layer_sort_front_back,
                                              u64(2) << sort_key::layer_shift};
        program.instance_data_size =
            last_bones ? 64 + 2 * bones_per_batch * 64 : 64 + bones_per_batch * 64;
        instance.resource.handle = (10u << 24) | 9;
        instance.program = &program;
        instance.bindings.add_automatic(object_world, 0);
        instance.bindings.add_automatic(object_bones, 64);
        if (last_bones)
            instance.bindings.add_automatic(object_last_bones, 64 + bones_per_batch * 64);
        constants.data = data.data();
    }
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    std::vector<u8> data;
    ShaderConstantBlock constants;
};

struct View {
    View(u32 slot, f32 height)
        : context(default_allocator()), config(default_allocator()), pass_slot(slot) {
        config.index = 1;
        CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
        camera = std::make_unique<RenderCamera>(projection, translation(0, height, 0));
        camera->frustum[0] = {{0, 1, 0}, {0, 1, 0, 0}, height};
    }
    // Emptied for each frame, as the device's pool hands contexts out.
    void open() {
        context.reset();
        context.set_layer_config(&config, nullptr);
        context.set_pass_slot(pass_slot);
    }
    RenderContext context;
    LayerConfig config;
    u32 pass_slot;
    std::unique_ptr<RenderCamera> camera;
};

// The characters registered with a render world, the programs in their material, the three
// views, and each graph's update message of the frame.
class Crowd {
public:
    explicit Crowd(JobDispatcher* jobs = nullptr)
        : skin_(default_allocator()), geometry_(default_allocator()), worlds_(true, jobs) {
        std::string bytes = data_writer::write_material("material body shader=skinned\n");
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        u64 name = 0x77;
        materials_ = static_cast<MaterialManager*>(
            load_material_resource(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        materials_->go_online(nullptr);

        for (u32 bone = 0; bone < bone_count; ++bone) {
            skin_.matrices.push_back(translation(0, -0.1f * f32(bone), 0));
            skin_.indices.push_back(bone + 1);
        }
        for (u32 b = 0; b < batch_count; ++b) {
            PodArray<u32> set(default_allocator());
            for (u32 i = 0; i < bones_per_batch; ++i)
                set.push_back((b * 12 + i) % bone_count);
            skin_.index_lists.push_back(set);
            geometry_.batches.push_back({0, 100 * b, 100, b});
        }
        geometry_.materials.push_back(String(default_allocator(), "body"));
        geometry_.vertices.handle = 0x05000001;
        geometry_.layout.handle = 0x09000002;
        geometry_.indices.handle = 0x06000003;
        geometry_.bounds = {{-1, -1, -1}, {1, 2, 1}, 1.8f};

        poses_.resize(character_count * node_count);
        graphs_.resize(character_count);
        for (u32 c = 0; c < character_count; ++c) {
            Matrix4x4* nodes = &poses_[c * node_count];
            nodes[0] = translation(f32(c % 20) * 2, 0, f32(c / 20) * 2);
            for (u32 n = 1; n < node_count; ++n)
                nodes[n] = translation(nodes[0].m[3][0], 0.1f * f32(n), nodes[0].m[3][2]);
            RenderWorld::create_scene_graph(worlds_.writer, graphs_[c], node_count, nodes);
            MeshDescription description;
            description.flags = culling_scene | culling_shadow_caster;
            description.geometry = &geometry_;
            description.skin = &skin_;
            auto mesh = std::make_unique<MeshObject>(default_allocator(), description, nodes,
                                                     materials_, 0x1234);
            for (Material* material : mesh->materials)
                RenderWorld::create_object(worlds_.writer, *material);
            RenderWorld::register_object(worlds_.writer, mesh->link, [&](Allocator& twins) {
                return make_object<RenderMeshObject>(twins, twins, *mesh, graphs_[c].handle);
            });
            meshes_.push_back(std::move(mesh));
        }
        worlds_.apply();
        for (const auto& mesh : meshes_) {
            auto* twin =
                static_cast<RenderMeshObject*>(worlds_.world.object_for_handle(mesh->link.handle));
            RenderMaterial& material = *twin->batches[0].material;
            material.cache.entries.resize(3);
            material.cache.entries[0] = {};
            material.cache.entries[main_slot] = {&main_.instance, &main_.constants};
            material.cache.entries[shadow_slot] = {&shadow_.instance, &shadow_.constants};
            twins_.push_back(twin);
        }
        views_.push_back(std::make_unique<View>(main_slot, 0.0f));
        views_.push_back(std::make_unique<View>(shadow_slot, 50.0f));
        views_.push_back(std::make_unique<View>(shadow_slot, 80.0f));
        message_.resize(8 + scene_graph_update_record_size * bone_count);
    }

    ~Crowd() {
        for (const auto& mesh : meshes_) {
            RenderWorld::destroy_object(worlds_.writer, mesh->link.handle);
            for (Material* material : mesh->materials)
                RenderWorld::destroy_object(worlds_.writer, material->link.handle);
        }
        for (const ReflectionLink& graph : graphs_)
            RenderWorld::destroy_object(worlds_.writer, graph.handle);
        worlds_.apply();
        meshes_.clear();
        unload_material_resource(nullptr, materials_, default_allocator(), nullptr);
    }

    // Every bone node of every character sways by the frame's phase.
    void move_bones(u32 frame) {
        const u32 head[2] = {bone_count, 16};
        std::memcpy(message_.data(), head, sizeof(head));
        for (u32 c = 0; c < character_count; ++c) {
            const Matrix4x4* nodes = &poses_[c * node_count];
            for (u32 n = 1; n < node_count; ++n) {
                SceneGraphUpdateRecord record{nodes[n], u16(n), 0};
                record.world.m[3][0] += 0.01f * f32((frame + n) % 7);
                std::memcpy(message_.data() + 8 + scene_graph_update_record_size * (n - 1), &record,
                            scene_graph_update_record_size);
            }
            write_reflection_message(worlds_.writer.stream()->update_buffer(0), 0,
                                     render_type_scene_graph, graphs_[c].handle, message_.data(),
                                     u32(message_.size()), reflection_transform_alignment);
        }
    }

    void apply() { worlds_.apply(); }

    void draw_views() {
        for (const auto& view : views_) {
            view->open();
            for (const RenderMeshObject* twin : twins_)
                twin->render(view->context, *view->camera, nullptr, nullptr, 0, nullptr);
            benchmark::DoNotOptimize(view->context.entries().size());
        }
    }

    u64 palette_builds() const { return worlds_.world.palette_builds(); }
    const std::vector<RenderMeshObject*>& twins() const { return twins_; }
    const SkinData& skin() const { return skin_; }

private:
    test::RenderGlobalsScope globals_;
    SkinData skin_;
    MeshData geometry_;
    MaterialManager* materials_ = nullptr;
    test::RenderWorldPair worlds_;
    std::vector<Matrix4x4> poses_;
    std::vector<ReflectionLink> graphs_;
    std::vector<std::unique_ptr<MeshObject>> meshes_;
    std::vector<RenderMeshObject*> twins_;
    SkinningProgram main_{true};
    SkinningProgram shadow_{false};
    std::vector<std::unique_ptr<View>> views_;
    std::vector<u8> message_;
};

// The argument is the number of pool workers the render world's jobs run on; 0: none, everything
// on the calling thread.
void BM_skinned_frame(benchmark::State& state) {
    std::unique_ptr<test::JobPool> pool;
    if (state.range(0) > 0)
        pool = std::make_unique<test::JobPool>(u32(state.range(0)));
    Crowd crowd(pool ? &pool->jobs : nullptr);
    u32 frame = 0;
    u64 before = crowd.palette_builds();
    for (auto _ : state) {
        crowd.move_bones(++frame);
        crowd.apply();
        crowd.draw_views();
    }
    state.counters["palette_builds"] =
        double(crowd.palette_builds() - before) / double(state.iterations());
    state.counters["frames"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The bone constants of a frame's draws: the main view writes this frame's and the previous
// frame's bones of each batch, a cascade this frame's.
struct BoneConstants {
    std::vector<u8> out = std::vector<u8>(2 * bones_per_batch * 64);
    u32 size = bones_per_batch * 64;
};

// Two products per bone, for every batch of every view, and two inverses per character and
// view, as each draw built its own.
void BM_bones_per_batch(benchmark::State& state) {
    Crowd crowd;
    crowd.move_bones(1);
    crowd.apply();
    BoneConstants constants;
    const SkinData& skin = crowd.skin();
    for (auto _ : state) {
        for (u32 view = 0; view < view_count; ++view) {
            for (const RenderMeshObject* twin : crowd.twins()) {
                const RenderSceneGraph& graph = *twin->graph;
                const Matrix4x4* worlds = &graph.world(0);
                const Matrix4x4* last_worlds = &graph.previous_world(0);
                Matrix4x4 inverse = Matrix4x4::inverse(worlds[twin->node]);
                Matrix4x4 last_inverse = Matrix4x4::inverse(last_worlds[twin->node]);
                for (const RenderMeshObject::MeshBatch& batch : twin->batches) {
                    u32 at = 0;
                    for (u32 bone : skin.index_lists[batch.bone_set]) {
                        write_transposed(
                            constants.out.data() + at,
                            multiply_matrices(
                                multiply_matrices(skin.matrices[bone], worlds[skin.indices[bone]]),
                                inverse));
                        if (view == 0)
                            write_transposed(constants.out.data() + constants.size + at,
                                             multiply_matrices(
                                                 multiply_matrices(skin.matrices[bone],
                                                                   last_worlds[skin.indices[bone]]),
                                                 last_inverse));
                        at += 64;
                    }
                    benchmark::DoNotOptimize(constants.out.data());
                }
            }
        }
    }
}

// Each character's palettes once, then copies into every batch of every view.
void BM_bones_from_palettes(benchmark::State& state) {
    Crowd crowd;
    crowd.move_bones(1);
    crowd.apply();
    BoneConstants constants;
    const SkinData& skin = crowd.skin();
    for (auto _ : state) {
        for (RenderMeshObject* twin : crowd.twins())
            twin->build_palettes();
        for (u32 view = 0; view < view_count; ++view) {
            for (const RenderMeshObject* twin : crowd.twins()) {
                for (const RenderMeshObject::MeshBatch& batch : twin->batches) {
                    write_bone_set(constants.out.data(), constants.size, skin, batch.bone_set,
                                   twin->palette.data(), twin->palette_bones, twin->palette_nodes);
                    if (view == 0)
                        write_bone_set(constants.out.data() + constants.size, constants.size, skin,
                                       batch.bone_set, twin->palette.data() + twin->palette_bones,
                                       twin->palette_bones, twin->palette_nodes);
                    benchmark::DoNotOptimize(constants.out.data());
                }
            }
        }
    }
}

BENCHMARK(BM_skinned_frame)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_bones_per_batch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bones_from_palettes)->Unit(benchmark::kMicrosecond);

const bool ratios = bench::add_ratio_rules({
    {"BM_bones_per_batch", "BM_bones_from_palettes"},
});

} // namespace
} // namespace korvalin
