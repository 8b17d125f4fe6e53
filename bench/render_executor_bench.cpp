// Draw submission through the render-context executor on the graphics layer over Vulkan
// (Mesa's software rasteriser): the CPU time the render thread spends per draw turning sorted
// entries into layer calls, and the layer calls it makes per draw. The rasteriser's own time
// (about 40 microseconds a draw on lavapipe) is left out: each frame's work is sent to the GPU
// and waited for outside the timed part.
//
// Draws of one pass with the same streams repeat nothing but their constants; varied draws
// change pass, texture and constants every draw. The references are the same draws with the
// executor's mirrors forgotten before every draw (everything sent again), and the deferred path
// on 1 to 8 workers against the immediate path.
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/render_globals.h"
#include "renderer/resources/render_resource.h"
#include "tests/support/compiled_config.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_entries.h"
#include "tests/support/test_shaders.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 handle(u32 kind, u32 slot) {
    return kind << render_handle_kind_shift | slot;
}

void set_code(ShaderStageCode& stage, const std::vector<uint32_t>& blob) {
    stage.bytecode.resize(u32(blob.size() * 4));
    std::memcpy(stage.bytecode.data(), blob.data(), blob.size() * 4);
}

struct Vertex {
    f32 x, y, z, u, v;
};

// A device drawing into a 64 x 64 target with a program of three passes, four textures and one
// stream of small triangles.
class DrawFrame {
public:
    static constexpr u32 data_size = 96;

    explicit DrawFrame(JobDispatcher* jobs) : device_(jobs) {
        RenderDeviceSettings settings;
        if (!device_.initialize(&settings))
            std::abort();
        target_.handle = handle(render_resource_render_target, 1);
        target_.pixel_format = 0;
        target_.width = target_.height = 64;
        manager().create(target_);
        static const u8 texels[4][4] = {
            {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {90, 90, 90, 255}};
        for (u32 i = 0; i < 4; ++i) {
            auto& texture =
                *textures_.emplace_back(std::make_unique<RenderTexture>(default_allocator()));
            texture.handle = handle(render_resource_texture, 2 + i);
            texture.pixel_format = 0;
            texture.width = texture.height = 1;
            texture.data.push_back(reinterpret_cast<u64>(texels[i]));
            manager().create(texture);
        }
        variants_.variants.resize(3);
        for (u32 p = 0; p < 3; ++p) {
            ShaderVariant& pass = variants_.variants[p];
            set_code(pass.stages[0], test::shader_blob("position_uv_vs"));
            set_code(pass.stages[4], test::shader_blob("textured_ps"));
            pass.stages[0].constant_buffers.push_back({0, 64, 0, 0});
            pass.stages[4].resource_views.push_back({0, 1, 0, 0});
        }
        program_.variants = &variants_;
        program_.instance_data_size = data_size;
        program_.resources.push_back({0, shader_resource_local_constants, 0});
        program_.resources.push_back({1, shader_resource_texture, 24});
        program_description_.handle = handle(render_resource_shader_program, 6);
        program_description_.program = &program_;
        manager().create(program_description_);
        RenderVertexDeclaration declaration;
        declaration.handle = handle(render_resource_vertex_declaration, 7);
        declaration.channels[0] = {0, 2, 0, 0, 0};
        declaration.channels[1] = {4, 1, 0, 0, 0};
        declaration.channel_count = 2;
        manager().create(declaration);
        vertices_ = {{-0.1f, -0.1f, 0.5f, 0, 0}, {0.1f, -0.1f, 0.5f, 1, 0}, {0, 0.1f, 0.5f, 0, 1}};
        RenderVertexStream stream;
        stream.handle = handle(render_resource_vertex_stream, 8);
        stream.vertex_count = 3;
        stream.stride = sizeof(Vertex);
        manager().create(stream, vertices_.data());
    }

    D3DResourceManager& manager() { return device_.resource_manager(); }
    D3DRenderDevice& device() { return device_; }

    // A state block binding the target, then n draws: of one pass, texture and stream (only the
    // constants change), or varying pass, texture and constants.
    void record(u32 n, bool varied) {
        entries_ = std::make_unique<test::RenderEntries>();
        u8 set_target[24] = {};
        const RenderResource* target = &target_;
        std::memcpy(set_target + 8, &target, 8);
        u8 viewports[8 + sizeof(RenderViewportRect)] = {1, 0, 0, 0, 8};
        RenderViewportRect whole{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        std::memcpy(viewports + 8, &whole, sizeof whole);
        entries_->add(0, render_command_set_render_target, set_target, sizeof set_target,
                      sort_entry_state_block);
        entries_->append(render_command_set_viewports, viewports, sizeof viewports);
        for (u32 i = 0; i < n; ++i) {
            u8 data[data_size] = {};
            u32 local[2] = {0, no_render_handle};
            u64 values_at = 32;
            std::memcpy(data, local, 8);
            std::memcpy(data + 8, &values_at, 8);
            u32 texture = handle(render_resource_texture, 2 + (varied ? i % 4 : 0));
            std::memcpy(data + 24, &texture, 4);
            f32 matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            matrix[12] = f32(i % 9) * 0.2f - 0.8f;
            matrix[13] = f32(i / 9 % 9) * 0.2f - 0.8f;
            std::memcpy(data + 32, matrix, sizeof matrix);
            std::vector<u8> draw =
                test::draw_record(program_description_.handle,
                                  {{5, handle(render_resource_vertex_stream, 8)},
                                   {9, handle(render_resource_vertex_declaration, 7)}},
                                  data, data_size, 1, 3);
            u64 pass = varied ? 1 + i % 3 : 1;
            entries_->add(u64(i + 1) << 20 | pass, render_command_draw, draw.data(),
                          u32(draw.size()));
        }
    }
    const test::RenderEntries& entries() const { return *entries_; }

    // The records the immediate context holds, before the frame goes to the GPU.
    u32 pending_calls() {
        const d3d11::CommandStream& stream = device_.device()->immediate().stream();
        u32 calls = 0;
        for (const d3d11::CommandRecord* record = stream.first(); record;
             record = stream.next(record))
            ++calls;
        return calls;
    }
    // Sends the frame and waits for the GPU.
    void finish() {
        d3d11::DeviceContext& context = device_.device()->immediate();
        d3d11::Ref<d3d11::Query> fence;
        d3d11::QueryDesc desc;
        device_.device()->create_query(&desc, fence.put());
        context.end(fence.get());
        u32 done = 0;
        while (context.get_data(fence.get(), &done, sizeof done, 0) == d3d11::s_false) {
        }
        device_.executor()->begin_frame();
    }

private:
    D3DRenderDevice device_;
    RenderTarget target_;
    std::vector<std::unique_ptr<RenderTexture>> textures_;
    ShaderVariantList variants_{default_allocator()};
    ShaderProgram program_{default_allocator()};
    RenderShaderProgram program_description_;
    std::vector<Vertex> vertices_;
    std::unique_ptr<test::RenderEntries> entries_;
};

struct Globals {
    explicit Globals(const char* caps) {
        create_render_globals();
        load_render_caps(test::CompiledConfig(caps).root());
    }
    ~Globals() { destroy_render_globals(); }
};

// range(0): draws; range(1): 1 varied passes, textures and constants; mirrors: forgotten before
// every draw when false.
void run_draws(benchmark::State& state, bool mirrors) {
    Globals globals("");
    DrawFrame frame(nullptr);
    u32 n = u32(state.range(0));
    frame.record(n, state.range(1) != 0);
    const test::RenderEntries& entries = frame.entries();
    D3DRenderContextExecutor& executor = *frame.device().executor();
    u64 calls = 0;
    for (auto _ : state) {
        if (mirrors) {
            frame.device().execute_sorted(u32(entries.list.size()), entries.list.data());
        } else {
            for (const SortEntry& entry : entries.list) {
                executor.reset();
                executor.execute(1, &entry);
            }
            executor.commit_input_layouts();
        }
        state.PauseTiming();
        calls += frame.pending_calls();
        frame.finish();
        state.ResumeTiming();
    }
    state.counters["ns_per_draw"] =
        benchmark::Counter(double(n) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["calls_per_draw"] = double(calls) / double(state.iterations()) / double(n);
}

void BM_executor_draws(benchmark::State& state) {
    run_draws(state, true);
}
void BM_no_mirrors_draws(benchmark::State& state) {
    run_draws(state, false);
}
BENCHMARK(BM_executor_draws)->ArgsProduct({{100, 1000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_no_mirrors_draws)->ArgsProduct({{100, 1000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The deferred path on range(1) workers, its CPU part (recording, command lists, playback into
// the immediate stream); range(1) 0 is the immediate path.
void BM_dispatch_workers(benchmark::State& state) {
    u32 workers = u32(state.range(1));
    Globals globals(workers ? "use_deferred_contexts = true" : "");
    std::unique_ptr<test::JobPool> pool;
    if (workers)
        pool = std::make_unique<test::JobPool>(workers);
    DrawFrame frame(pool ? &pool->jobs : nullptr);
    u32 n = u32(state.range(0));
    frame.record(n, true);
    const test::RenderEntries& entries = frame.entries();
    for (auto _ : state) {
        frame.device().execute_sorted(u32(entries.list.size()), entries.list.data());
        state.PauseTiming();
        frame.finish();
        state.ResumeTiming();
    }
    state.counters["ns_per_draw"] =
        benchmark::Counter(double(n) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_dispatch_workers)
    ->ArgsProduct({{1000}, {0, 1, 2, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

const bool ratios = bench::add_ratio_rules({{"BM_no_mirrors_", "BM_executor_"}});

} // namespace
} // namespace korvalin
