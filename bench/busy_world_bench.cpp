// A busy world's frame, phase by phase, on 1, 2, 4 and 8 job workers (the calling thread helps,
// as the program's main thread does): 1,000 skinned characters on animation state machines,
// 10,000 static box units, 200 lamp units, 500 dynamic bodies falling on a ground box, and an
// immediate screen gui of 1,000 rectangles. Every resource is the data writer's; the meshes and
// the gui draw with the sample's shaders. No window: the device sorts the entries of the
// contexts it is given and walks them, as a device does before its back end translates them.
//
// Physics has as many dispatcher threads as the jobs have workers.
//
// One iteration is the frame in the application's order: the game's part (state-machine events
// and the gui's primitives), the World's update (animation, then the scene: scene graphs, the
// physics step and its read-back, reflection), the stream handed over and applied to the render
// world, and the main viewport rendered (culling, recording, submission to the device). Counters
// give each phase's wall time per frame in milliseconds, the process's CPU time per frame, and
// the system-heap allocations per frame (every malloc, calloc, realloc and aligned allocation of
// the process, all threads; operator new comes through malloc) after the warm-up frames.
// BUSY_WORLD_ALLOCATION_SITES=1 also prints the most frequent call stacks of those allocations.
#include "animation/animation_state_machine.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "render_objects/gui.h"
#include "render_objects/gui_world.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/device/viewport_template.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/sample_shader_library.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

// System-heap counting. This executable is this benchmark's alone, so the hooks see only it. A
// sanitizer build (which only checks that benchmarks build) keeps the sanitizer's allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVALIN_COUNT_ALLOCATIONS 0
#else
#define KORVALIN_COUNT_ALLOCATIONS 1
#endif

#if KORVALIN_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<unsigned long long> allocations{0};
bool record_sites = false;

// Call stacks of counted allocations, kept while recording: a fixed table, no allocation.
constexpr int site_depth = 10;
constexpr int max_sites = 4096;
struct Site {
    void* frames[site_depth];
    int depth;
    std::atomic<unsigned long long> hits;
};
Site sites[max_sites];
std::atomic<int> site_count{0};
thread_local bool in_hook = false;

void record_site() {
    if (in_hook)
        return;
    in_hook = true;
    void* frames[site_depth + 2];
    int depth = backtrace(frames, site_depth + 2) - 2; // less this function and the hook
    if (depth > 0) {
        int known = site_count.load(std::memory_order_acquire);
        bool found = false;
        for (int i = 0; i < known && !found; ++i) {
            if (sites[i].depth == depth &&
                std::memcmp(sites[i].frames, frames + 2, sizeof(void*) * size_t(depth)) == 0) {
                sites[i].hits.fetch_add(1, std::memory_order_relaxed);
                found = true;
            }
        }
        if (!found) {
            int slot = site_count.fetch_add(1);
            if (slot < max_sites) {
                std::memcpy(sites[slot].frames, frames + 2, sizeof(void*) * size_t(depth));
                sites[slot].depth = depth;
                sites[slot].hits.store(1);
            }
        }
    }
    in_hook = false;
}

inline void count_allocation() {
    if (!counting.load(std::memory_order_relaxed))
        return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (record_sites)
        record_site();
}

} // namespace

#if KORVALIN_COUNT_ALLOCATIONS
extern "C" {
void* malloc(size_t size) {
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    count_allocation();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    count_allocation();
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return 12; // ENOMEM
    *out = pointer;
    return 0;
}
void free(void* pointer) {
    __libc_free(pointer);
}
}
#endif

namespace korvalin {
namespace {

constexpr u32 character_count = 1000;
constexpr u32 static_count = 10000;
constexpr u32 light_count = 200;
constexpr u32 body_count = 500;
constexpr u32 gui_primitives = 1000;
constexpr u32 bone_count = 12;
constexpr f32 dt = 1.0f / 60.0f;
constexpr u32 warm_frames = 60;

using Clock = std::chrono::steady_clock;

u64 nanoseconds_since(Clock::time_point start) {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double process_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

Matrix4x4 at(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x, m.m[3][1] = y, m.m[3][2] = z;
    return m;
}

// Gathers and sorts the entries of every context it is given and reads each, as a device does
// before its back end plays them; keeps nothing between frames. Its dispatch time is counted.
class SortingDevice final : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings*) override { return true; }
    void present(i32) override {}
    void dispatch_resource_contexts(u32, RenderResourceContext* const*) override {}
    void dispatch(u32 count, RenderContext* const* contexts) override {
        Clock::time_point start = Clock::now();
        gather_sort_entries(entries_, count, contexts);
        u64 bytes = 0;
        for (const SortEntry& entry : entries_)
            bytes += entry.stream->data()[entry.offset] + entry.size;
        benchmark::DoNotOptimize(bytes);
        entry_count += entries_.size();
        nanoseconds += nanoseconds_since(start);
    }

    u64 nanoseconds = 0;
    u64 entry_count = 0;

private:
    PodArray<SortEntry> entries_{default_allocator()};
};

// The character: a root and a chain of bones, skinned over the chain, on a state machine of two
// looping clips that events switch between.
std::string character_unit() {
    std::string text = "node root\n";
    std::string bones, limbs;
    for (u32 b = 0; b < bone_count; ++b) {
        text += "node b" + std::to_string(b) + " parent=" + std::to_string(b) + " position=0,0," +
                (b == 0 ? "0.2" : "0.15") + "\n";
        bones += (b ? "," : "") + ("b" + std::to_string(b));
        if (b + 1 < bone_count)
            limbs += " limb=b" + std::to_string(b) + ":b" + std::to_string(b + 1) + ":0.1";
    }
    text += "skinned_mesh body bones=" + bones + limbs + " material=skin flags=3\n";
    text += "has_bones\nstate_machine units/character\ndefault_material materials/busy\n";
    return text;
}

std::string character_bones() {
    std::string text = "bone root\n";
    for (u32 b = 0; b < bone_count; ++b)
        text += "bone b" + std::to_string(b) + "\n";
    return text;
}

// Every bone sways about x by up to angle, out of phase along the chain.
std::string swaying_clip(f32 length, f32 angle) {
    std::string text = "length " + std::to_string(length) + "\n";
    for (u32 bone = 1; bone <= bone_count; ++bone) {
        for (u32 k = 0; k <= 4; ++k) {
            f32 a = angle * std::sin(f32(k) * 1.5708f + f32(bone) * 0.4f) * 0.5f;
            text += "rotation " + std::to_string(bone) + " " + std::to_string(length * f32(k) / 4) +
                    " " + std::to_string(std::sin(a)) + " 0 0 " + std::to_string(std::cos(a)) +
                    "\n";
        }
    }
    return text;
}

// Physics steps on as many threads as the jobs have workers, as a game sets both to its cores.
PhysxSettings physics_settings(u32 workers) {
    PhysxSettings settings;
    settings.cpu_dispatcher_threads = i32(workers);
    return settings;
}

// What a frame of the busy world is made of; built on the calling thread, which helps the pool.
class BusyWorld {
public:
    explicit BusyWorld(u32 workers)
        : pool_(workers), render_(true, &pool_.jobs, &shaders_),
          physics_sdk_(physics_settings(workers)) {
        // The render side: a forward configuration of an opaque, a shadow and a gui layer into a
        // 1280 x 720 back buffer, with the sample's mesh and gui shaders.
        target_.width = 1280, target_.height = 720, target_.handle = 0x01000001;
        globals_.set(IdHash32("back_buffer").id, &target_);
        PodArray<Layer> layers(default_allocator());
        const char* names[] = {"shadows", "opaque", "gui"};
        for (u32 i = 0; i < 3; ++i) {
            Layer layer;
            layer.name = IdHash32(names[i]).id;
            layer.sort_key = u64(i + 1) << sort_key::layer_shift;
            layer.sort_mode = i == 2 ? layer_sort_back_front : layer_sort_front_back;
            layer.render_targets[0] = IdHash32("back_buffer").id;
            layer.clear_flags = i == 1 ? u32(clear_colour) : 0u;
            layers.push_back(layer);
        }
        configs_.add(IdHash32("forward").id, layers);
        for (const char* library : {"mesh", "gui"})
            libraries_.push_back(std::make_unique<test::SampleShaderLibrary>(
                std::string(KORVALIN_SAMPLE_SHADERS "/") + library + ".shader_library",
                KORVALIN_SAMPLE_SHADERS, configs_, shaders_, device_));
        // Materials bind their shaders as they are made, through the writer's shader manager.
        render_.writer.attach(nullptr, &shaders_, true);
        viewport_template_.view.layer_config = IdHash32("forward").id;
        viewport_template_.view.output_rt = IdHash32("back_buffer").id;

        add_resources();
        world_ = std::make_unique<World>(&resources_.manager(), pool_.jobs, &render_.writer,
                                         &physics_sdk_, "", nullptr, nullptr, &config_);
        viewport_ = std::make_unique<Viewport>(viewport_template_, default_allocator());
        viewport_->register_with(render_.writer);
        spawn();

        GuiSettings settings;
        settings.screen = 1;
        settings.immediate = 1;
        settings.output_width = 1280.0f;
        settings.output_height = 720.0f;
        Array<void*> no_materials(default_allocator());
        gui_ = world_->gui()->create_gui(settings, no_materials);
        physics_ = static_cast<PhysxWorld*>(world_->physics());
    }

    ~BusyWorld() {
        world_->gui()->destroy_gui(gui_);
        viewport_.reset();
        world_.reset();
        apply();
        for (const char* name :
             {"units/character", "units/static", "units/lamp", "units/body", "units/ground"})
            bring_out_unit_resource(&installed_, unit_resource(name));
    }

    bool ready() const {
        bool loaded = true;
        for (const auto& library : libraries_)
            loaded = loaded && library->loaded();
        return loaded && physics_ && gui_ && characters_.size() == character_count &&
               statics_ == static_count && lights_ == light_count && bodies_ == body_count;
    }

    struct Times {
        u64 game = 0, animation = 0, scene = 0, physics = 0, apply = 0, culling = 0, recording = 0,
            submission = 0, executor = 0;
    };

    // One frame, in the application's order; never inlined, so that a profile tells the frames
    // from the setup.
    [[gnu::noinline]] void frame(Times& times) {
        ++frame_;
        Clock::time_point start = Clock::now();
        // The game's part: a thirtieth of the characters change state, and the gui is drawn.
        for (u32 i = frame_ % 30; i < characters_.size(); i += 30)
            characters_[i]->animation_state_machine()->trigger_event(
                (frame_ / 30) % 2 ? go_ : stop_, nullptr);
        for (u32 i = 0; i < gui_primitives; ++i) {
            f32 x = f32(i % 40) * 32.0f + f32(frame_ % 8), y = f32(i / 40) * 28.0f;
            gui_->rect(gui_->next_id++, GuiRect{x, y, 0.0f, 30.0f, 26.0f, i32(i % 3),
                                                0xFF000000u | (i * 2654435761u >> 8)});
        }
        times.game += nanoseconds_since(start);

        start = Clock::now();
        world_->update_animations(dt, nullptr);
        times.animation += nanoseconds_since(start);

        u64 physics_before = physics_->update_nanoseconds();
        start = Clock::now();
        world_->update_scene(dt, dt);
        u64 scene = nanoseconds_since(start);
        u64 physics = physics_->update_nanoseconds() - physics_before;
        times.physics += physics;
        times.scene += scene - physics;

        u64 executor_before = device_.nanoseconds;
        start = Clock::now();
        apply();
        u64 apply_time = nanoseconds_since(start);
        u64 apply_executor = device_.nanoseconds - executor_before;
        times.apply += apply_time - apply_executor;

        RenderWorld& world = render_.world;
        u64 culling_before = world.culling_nanoseconds();
        u64 recording_before = world.recording_nanoseconds();
        executor_before = device_.nanoseconds;
        start = Clock::now();
        ViewportRenderRequest request;
        request.device = &device_;
        request.camera = 0xFFFFFFFFu; // the default camera, looking along +y
        request.viewport = viewport_->link.handle;
        request.shading_environment = 0xFFFFFFFFu;
        request.resource_set = &globals_;
        request.layer_configs = &configs_;
        request.shader_manager = &shaders_;
        world.render(request);
        world.end_frame();
        u64 render = nanoseconds_since(start);
        u64 culling = world.culling_nanoseconds() - culling_before;
        u64 recording = world.recording_nanoseconds() - recording_before;
        u64 executor = device_.nanoseconds - executor_before;
        times.culling += culling;
        times.recording += recording;
        times.submission += render - culling - recording - executor;
        times.executor += executor + apply_executor;
    }

    u64 entries() const { return device_.entry_count; }

private:
    // The handover and the render side's update, as the render thread runs them for a frame:
    // a resource and a render context for each update buffer in use and one more.
    void apply() {
        render_.writer.before_handover();
        StateReflectionStream* stream = render_.writer.stream();
        render_.writer.set_stream(render_.world.take_stream());
        u32 count = stream->update_buffers_in_use() + 1;
        resource_contexts_.resize(count);
        render_contexts_.resize(count);
        u32 default_pass = shaders_.pass_index(IdHash32("default").id, false);
        for (u32 i = 0; i < count; ++i) {
            resource_contexts_[i] = device_.new_resource_context();
            render_contexts_[i] = device_.new_context();
            render_contexts_[i]->set_pass_slot(default_pass);
        }
        render_.world.update(f32(frame_) * dt, dt, stream, resource_contexts_.data(),
                             render_contexts_.data());
        device_.dispatch_resource_contexts(count, resource_contexts_.data());
        device_.dispatch(count, render_contexts_.data());
        for (u32 i = 0; i < count; ++i) {
            device_.release_resource_context(resource_contexts_[i]);
            device_.release_context(render_contexts_[i]);
        }
        render_.world.free_retired();
        render_.world.give_back_stream(stream);
    }

    MeshGeometry* unit_resource(const char* name) {
        return static_cast<MeshGeometry*>(
            resources_.manager().find(IdHash64("unit").id, IdHash64(name).id));
    }

    void add_checked(const char* type_name, ResourceLoadFunction load,
                     ResourceUnloadFunction unload, const char* name, std::string bytes) {
        u64 type = IdHash64(type_name).id;
        if (!resources_.manager().has_type(type)) {
            ResourceType* record = resources_.manager().add_type(type);
            record->load = load;
            record->unload = unload;
            record->alignment = 16;
        }
        resources_.add(type_name, name, std::move(bytes));
    }

    void add_resources() {
        ResourceType* units = resources_.manager().add_type(IdHash64("unit").id);
        units->load = load_unit_resource;
        units->unload = unload_unit_resource;
        ResourceType* materials = resources_.manager().add_type(IdHash64("material").id);
        materials->load = load_material_resource;
        materials->unload = unload_material_resource;
        materials->online = material_resource_online;
        resources_.add("material", "materials/busy",
                       data_writer::write_material("material skin shader=mesh_skinned\n"
                                                   "material stone shader=mesh\n"));
        resources_.manager().online(IdHash64("material").id, IdHash64("materials/busy").id);

        add_checked("bones", load_bones_resource, nullptr, "units/character",
                    data_writer::write_bones(character_bones()));
        add_checked("animation", load_animation_resource, nullptr, "anims/idle",
                    data_writer::write_animation(swaying_clip(2.0f, 0.2f)));
        add_checked("animation", load_animation_resource, nullptr, "anims/walk",
                    data_writer::write_animation(swaying_clip(1.0f, 0.6f)));
        add_checked("state_machine", StateMachineResource::load, StateMachineResource::unload,
                    "units/character",
                    data_writer::write_state_machine(
                        "layer initial=idle\n"
                        "state idle clips=anims/idle loop\ntransition go walk time=0.2\n"
                        "state walk clips=anims/walk loop\ntransition stop idle time=0.2\n"));

        const char* physics_material = "physics_material stone static=0.8 dynamic=0.7\n";
        resources_.add("unit", "units/character", data_writer::unit_resource(character_unit()));
        resources_.add("unit", "units/static",
                       data_writer::unit_resource("node root\nmesh source=box:0.5,0.5,0.5 "
                                                  "material=stone\n"
                                                  "mesh_template box node=0 mesh=1 flags=3\n"
                                                  "default_material materials/busy\n"));
        resources_.add("unit", "units/lamp",
                       data_writer::unit_resource("node root\nlight lamp node=0 type=0 "
                                                  "color=1,0.8,0.6\n"));
        resources_.add(
            "unit", "units/body",
            data_writer::unit_resource(std::string("node root\n") + physics_material +
                                       "physics_actor body kind=dynamic node=root\n"
                                       "physics_shape box size=0.25,0.25,0.25 material=stone\n"
                                       "mesh source=box:0.25,0.25,0.25 material=stone\n"
                                       "mesh_template box node=0 mesh=1 flags=3\n"
                                       "default_material materials/busy\n"));
        resources_.add("unit", "units/ground",
                       data_writer::unit_resource(
                           std::string("node root\n") + physics_material +
                           "physics_actor ground kind=static node=root\n"
                           "physics_shape box size=60,60,1 position=0,0,-1 material=stone\n"));
        for (const char* name :
             {"units/character", "units/static", "units/lamp", "units/body", "units/ground"})
            bring_in_unit_resource(&installed_, unit_resource(name));
    }

    Unit* spawn_at(const char* name, const Matrix4x4& pose) {
        u64 id = IdHash64(name).id;
        return world_->spawn_unit_simple(&id, &pose);
    }

    // The camera at the origin looks along +y: characters and bodies in front of it, the static
    // units on a grid around it (some behind, culled), the lamps among them.
    void spawn() {
        spawn_at("units/ground", at(0, 40, 0));
        for (u32 c = 0; c < character_count; ++c) {
            if (Unit* unit = spawn_at("units/character",
                                      at(f32(c % 40) * 1.5f - 30.0f, 5.0f + f32(c / 40) * 1.5f, 0)))
                if (unit->animation_state_machine())
                    characters_.push_back(unit);
        }
        for (u32 s = 0; s < static_count; ++s)
            statics_ +=
                spawn_at("units/static", at(f32(s % 100) * 3.0f - 150.0f,
                                            f32(s / 100) * 3.0f - 100.0f, -0.5f)) != nullptr;
        for (u32 l = 0; l < light_count; ++l)
            lights_ += spawn_at("units/lamp", at(f32(l % 20) * 6.0f - 60.0f,
                                                 5.0f + f32(l / 20) * 6.0f, 3.0f)) != nullptr;
        for (u32 b = 0; b < body_count; ++b)
            bodies_ += spawn_at("units/body",
                                at(f32(b % 10) * 0.8f - 4.0f, 20.0f + f32(b / 10 % 10) * 0.8f,
                                   1.0f + f32(b / 100) * 2.0f)) != nullptr;
        apply();
    }

    test::RenderGlobalsScope render_globals_;
    test::JobPool pool_;
    SortingDevice device_;
    ShaderManager shaders_{default_allocator()};
    LayerConfigs configs_{default_allocator()};
    RenderTarget target_;
    RenderResourceSet globals_{default_allocator()};
    ViewportTemplate viewport_template_{default_allocator()};
    std::vector<std::unique_ptr<test::SampleShaderLibrary>> libraries_;
    test::RenderWorldPair render_;
    test::MemoryResources resources_;
    PhysicsSdk physics_sdk_;
    PhysicsSdk* installed_ = &physics_sdk_;
    WorldConfig config_;
    std::unique_ptr<World> world_;
    std::unique_ptr<Viewport> viewport_;
    Gui* gui_ = nullptr;
    PhysxWorld* physics_ = nullptr;
    std::vector<Unit*> characters_;
    u32 statics_ = 0, lights_ = 0, bodies_ = 0;
    std::vector<RenderResourceContext*> resource_contexts_;
    std::vector<RenderContext*> render_contexts_;
    u32 frame_ = 0;
    const u32 go_ = IdHash32("go").id;
    const u32 stop_ = IdHash32("stop").id;
};

// The allocation count per warm frame of the last run, printed after the ratios.
struct AllocationLine {
    ~AllocationLine() {
        for (const auto& [workers, per_frame] : per_workers) {
            if (KORVALIN_COUNT_ALLOCATIONS)
                std::printf("%8.2f  allocations per warm frame at %u workers (target 0)\n",
                            per_frame, workers);
            else
                std::printf("     n/a  allocations per warm frame at %u workers: not counted "
                            "under a sanitizer\n",
                            workers);
        }
        if (!std::getenv("BUSY_WORLD_ALLOCATION_SITES"))
            return;
        int count = std::min(site_count.load(), max_sites);
        std::vector<int> order(size_t(count), 0);
        for (int i = 0; i < count; ++i)
            order[size_t(i)] = i;
        std::sort(order.begin(), order.end(),
                  [](int a, int b) { return sites[a].hits.load() > sites[b].hits.load(); });
        std::printf("\nAllocation call stacks, most frequent first (module+offset):\n");
        for (int i = 0; i < count && i < 25; ++i) {
            const Site& site = sites[order[size_t(i)]];
            std::printf("%llu allocations:", site.hits.load());
            for (int f = 0; f < site.depth; ++f) {
                Dl_info info{};
                if (dladdr(site.frames[f], &info) && info.dli_fname)
                    std::printf(" %s+0x%lx",
                                std::strrchr(info.dli_fname, '/')
                                    ? std::strrchr(info.dli_fname, '/') + 1
                                    : info.dli_fname,
                                (unsigned long)(reinterpret_cast<uintptr_t>(site.frames[f]) -
                                                reinterpret_cast<uintptr_t>(info.dli_fbase) - 1));
                else
                    std::printf(" %p", site.frames[f]);
            }
            std::printf("\n");
        }
    }
    std::vector<std::pair<unsigned, double>> per_workers;
} allocation_line;

double per_frame_ms(u64 nanoseconds, benchmark::IterationCount frames) {
    return double(nanoseconds) * 1e-6 / double(frames);
}

void BM_busy_frame(benchmark::State& state) {
    BusyWorld world(u32(state.range(0)));
    if (!world.ready()) {
        state.SkipWithError("the scene could not be built (shaders, resources or spawns)");
        return;
    }
    BusyWorld::Times warm;
    for (u32 i = 0; i < warm_frames; ++i)
        world.frame(warm);
    record_sites = std::getenv("BUSY_WORLD_ALLOCATION_SITES") != nullptr;
    BusyWorld::Times times;
    u64 entries_before = world.entries();
    unsigned long long allocations_before = allocations.load();
    double cpu_before = process_seconds();
    counting.store(true);
    for (auto _ : state)
        world.frame(times);
    counting.store(false);
    record_sites = false;
    double cpu = process_seconds() - cpu_before;
    benchmark::IterationCount frames = state.iterations();
    double allocations_per_frame = double(allocations.load() - allocations_before) / double(frames);
    state.counters["game_ms"] = per_frame_ms(times.game, frames);
    state.counters["animation_ms"] = per_frame_ms(times.animation, frames);
    state.counters["scene_ms"] = per_frame_ms(times.scene, frames);
    state.counters["physics_ms"] = per_frame_ms(times.physics, frames);
    state.counters["apply_ms"] = per_frame_ms(times.apply, frames);
    state.counters["culling_ms"] = per_frame_ms(times.culling, frames);
    state.counters["recording_ms"] = per_frame_ms(times.recording, frames);
    state.counters["submit_ms"] = per_frame_ms(times.submission, frames);
    state.counters["executor_ms"] = per_frame_ms(times.executor, frames);
    state.counters["cpu_ms"] = cpu * 1e3 / double(frames);
    state.counters["entries"] = double(world.entries() - entries_before) / double(frames);
    state.counters["allocs"] = allocations_per_frame;
    allocation_line.per_workers.emplace_back(unsigned(state.range(0)), allocations_per_frame);
}

BENCHMARK(BM_busy_frame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Above 1: the frame at 4 workers is that many times faster than at 1 (target 2.5 or more).
const bool ratios = bench::add_ratio_rules({{"BM_busy_frame/1/", "BM_busy_frame/4/"}});

} // namespace
} // namespace korvalin
