// The render-context executor and the device's dispatch over the graphics layer's recording
// double: which calls reach the context (mirrors keep repeated state from being sent), the
// upload rings, instanced runs, and the batches of the parallel path.
#include "foundation/memory/memory_globals.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_entries.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/test_shaders.h"
#include "tests/support/textured_draws.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::d3d_render_context_executor_test {
namespace {

using namespace d3d11;
using testing::ElementsAre;
using testing::IsEmpty;

using test::render_handle;

// Variant stages come vertex, domain, hull, geometry, pixel, compute.
enum VariantStage : u32 { vs = 0, ds = 1, hs = 2, ps = 4, cs = 5 };

using test::set_stage_code;

// The words of the calls since the last look, one word per call ("draw_indexed", "ia_vb", ...),
// with each call's arguments kept in the next words; "execute" is dropped.
std::vector<std::string> words(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::string word;
        for (char c : line + " ") {
            if (c != ' ') {
                word += c;
                continue;
            }
            if (!word.empty() && word != "execute")
                out.push_back(word);
            word.clear();
        }
    }
    return out;
}

u32 count_of(const std::vector<std::string>& list, const std::string& word) {
    return u32(std::count(list.begin(), list.end(), word));
}

using Entries = test::RenderEntries;

class D3DExecutor : public testing::Test {
protected:
    static constexpr u32 data_size = 96;

    explicit D3DExecutor(JobDispatcher* jobs = nullptr) {
        device_ = std::make_unique<D3DRenderDevice>(jobs);
        test::reserve_hand_made_slots(*device_, 32);
        RenderDeviceSettings settings;
        EXPECT_TRUE(device_->initialize(&settings));
        make_program();
        make_declaration();
        // The vertex shader's constants: resource 0, local, its 64 values at offset 32.
        u32 local[2] = {0, no_render_handle};
        u64 values_at = 32;
        std::memcpy(data_, local, 8);
        std::memcpy(data_ + 8, &values_at, 8);
        u32 no_texture = no_render_handle;
        std::memcpy(data_ + 24, &no_texture, 4);
        flushed();
    }

    D3DResourceManager& manager() { return device_->resource_manager(); }
    D3DRenderContextExecutor& executor() { return *device_->executor(); }
    DeviceContext& immediate() { return device_->device()->immediate(); }

    // Passes: 0 draws with the vertex and pixel shaders, 1 tessellates, 2 only computes.
    void make_program() {
        variants_.variants.resize(3);
        ShaderVariant& plain = variants_.variants[0];
        set_stage_code(plain.stages[vs], test::shader_blob("position_uv_vs"));
        set_stage_code(plain.stages[ps], test::shader_blob("textured_ps"));
        plain.stages[vs].constant_buffers.push_back({0, 64, 0, 0});
        plain.stages[ps].resource_views.push_back({0, 1, 0, 0});
        ShaderVariant& tessellated = variants_.variants[1];
        set_stage_code(tessellated.stages[vs], test::shader_blob("position_uv_vs"));
        set_stage_code(tessellated.stages[hs], test::shader_blob("triangle_hs"));
        set_stage_code(tessellated.stages[ds], test::shader_blob("triangle_ds"));
        set_stage_code(tessellated.stages[ps], test::shader_blob("textured_ps"));
        set_stage_code(variants_.variants[2].stages[cs], test::shader_blob("fill_cs"));
        program_.variants = &variants_;
        program_.instance_data_size = data_size;
        program_.resources.push_back({0, shader_resource_local_constants, 0});
        program_.resources.push_back({1, shader_resource_texture, 24});
        program_description_.handle = render_handle(render_resource_shader_program, 1);
        program_description_.program = &program_;
        manager().create(program_description_);
    }

    // POSITION (float3) and TEXCOORD (float2) from stream 0.
    void make_declaration() {
        RenderVertexDeclaration declaration;
        declaration.handle = render_handle(render_resource_vertex_declaration, 2);
        declaration.channels[0] = {0, 2, 0, 0, 0};
        declaration.channels[1] = {4, 1, 0, 0, 0};
        declaration.channel_count = 2;
        manager().create(declaration);
    }

    // A vertex stream of count vertices of stride bytes: static (made once) or streamed from the
    // test's memory at every draw.
    u32 vertex_stream(u32 slot, u32 count, u32 stride, bool streamed) {
        RenderVertexStream stream;
        stream.handle = render_handle(render_resource_vertex_stream, slot);
        stream.mode = streamed ? 2 : 0;
        stream.vertex_count = count;
        stream.stride = stride;
        auto& bytes = memory_.emplace_back(size_t(count) * stride, u8(slot));
        manager().create(stream, bytes.data());
        return stream.handle;
    }
    u32 index_stream(u32 slot, u32 count, bool wide) {
        RenderIndexStream stream;
        stream.handle = render_handle(render_resource_index_stream, slot);
        stream.mode = 2;
        stream.index_count = count;
        stream.index_32 = wide;
        auto& bytes = memory_.emplace_back(size_t(count) * (wide ? 4 : 2), u8(0));
        manager().create(stream, bytes.data());
        return stream.handle;
    }

    // A draw record of the program with the resource ids and the test's constants.
    std::vector<u8> draw(const std::vector<std::pair<u32, u32>>& resources, u32 primitives = 2,
                         u32 instances = 1) {
        return test::draw_record(program_description_.handle, resources, data_, data_size,
                                 primitives, primitives * 3, instances);
    }
    void add_draw(Entries& entries, u64 key, const std::vector<u8>& payload) {
        entries.add(key, render_command_draw, payload.data(), u32(payload.size()));
    }

    // Plays the entries and returns the calls they made.
    std::vector<std::string> run(const Entries& entries) { return run_on(executor(), entries); }
    std::vector<std::string> run_on(D3DRenderContextExecutor& on, const Entries& entries) {
        on.execute(u32(entries.list.size()), entries.list.data());
        return flushed();
    }
    std::vector<std::string> flushed() {
        immediate().flush();
        return words(backend.take());
    }

    u32 declaration() const { return render_handle(render_resource_vertex_declaration, 2); }

    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    std::unique_ptr<D3DRenderDevice> device_;
    ShaderVariantList variants_{default_allocator()};
    ShaderProgram program_{default_allocator()};
    RenderShaderProgram program_description_;
    u8 data_[data_size] = {};
    std::vector<std::vector<u8>> memory_;
};

// Pass n of the program (its low key bits).
constexpr u64 pass(u32 n) {
    return n + 1;
}

TEST_F(D3DExecutor, ASecondDrawOfTheSameStateSendsOnlyItsConstantsAndTheDraw) {
    u32 stream = vertex_stream(3, 6, 20, false);
    Entries entries;
    std::vector<u8> record = draw({{5, stream}, {9, declaration()}});
    add_draw(entries, pass(0), record);
    std::vector<std::string> first = run(entries);
    // Each of the vertex and pixel stages gets its shader; the vertex stage its constant buffer
    // (the pixel stage reads none, and an empty list is not sent).
    for (const char* call : {"shader", "ia_vb", "ia_layout", "ia_topology", "draw", "cb"})
        EXPECT_EQ(count_of(first, call), call == std::string("shader") ? 2u : 1u) << call;

    // The constant buffer is the same object, refilled: only its contents and the draw go.
    std::vector<std::string> second = run(entries);
    EXPECT_THAT(second, ElementsAre("map", "0", "type=4", "unmap", "0", "draw", "6", "start=0"));
    // The layout made at the first draw waits for the commit.
    EXPECT_EQ(executor().pending_input_layouts(), 1u);
    executor().commit_input_layouts();
    EXPECT_EQ(executor().pending_input_layouts(), 0u);
    EXPECT_THAT(messages.take(), IsEmpty());
}

TEST_F(D3DExecutor, WhatADrawBindsFollowsItsPassAndItsStreams) {
    u32 a = vertex_stream(3, 6, 20, false);
    u32 b = vertex_stream(4, 6, 20, false);
    u32 c = vertex_stream(5, 6, 20, false);
    struct Case {
        const char* what;
        u64 key;
        std::vector<std::pair<u32, u32>> resources;
        u32 primitives;
        std::vector<std::string> present; // calls made
        std::vector<std::string> absent;  // calls not made
    };
    const std::vector<Case> cases = {
        {"three streams take slots 0 to 2",
         pass(0),
         {{5, a}, {5, b}, {5, c}, {9, declaration()}},
         2,
         {"ia_vb", "[x/20@0,x/20@0,x/20@0,-,-,-,-,-,-,-,-,-,-,-,-,-]", "draw"},
         {}},
        {"two streams after three clear slot 2",
         pass(0),
         {{5, a}, {5, b}, {9, declaration()}},
         2,
         {"ia_vb", "[x/20@0,x/20@0,-,-,-,-,-,-,-,-,-,-,-,-,-,-]"},
         {}},
        {"the same two streams again send no vertex buffers",
         pass(0),
         {{5, a}, {5, b}, {9, declaration()}},
         2,
         {"draw"},
         {"ia_vb"}},
        {"hull and domain shaders draw patches whatever the primitive",
         pass(1),
         {{5, a}, {5, b}, {9, declaration()}},
         2,
         {"ia_topology", "35", "draw"},
         {"ia_vb"}},
        {"no primitives binds and dispatches but draws nothing",
         pass(2),
         {{5, c}},
         0,
         {"shader", "compute", "dispatch", "1,1,1"},
         {"draw", "ia_vb", "ia_topology"}},
        {"an unknown stream kind is passed over",
         pass(0),
         {{7, a}, {9, declaration()}},
         2,
         {"ia_vb", "[-,-,-,-,-,-,-,-,-,-,-,-,-,-,-,-]", "draw"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Entries entries;
        add_draw(entries, c.key, draw(c.resources, c.primitives));
        std::vector<std::string> calls = run(entries);
        for (const std::string& call : c.present)
            EXPECT_GE(count_of(calls, call), 1u) << call;
        for (const std::string& call : c.absent)
            EXPECT_EQ(count_of(calls, call), 0u) << call;
    }
    EXPECT_THAT(messages.take(), IsEmpty());
}

TEST_F(D3DExecutor, EntriesPlayEveryRecordTheyKnowAndPassOverTheOthers) {
    EXPECT_THAT(run(Entries{}), IsEmpty());

    RenderTarget target;
    target.handle = render_handle(render_resource_render_target, 6);
    target.pixel_format = 0;
    target.width = target.height = 8;
    manager().create(target);
    flushed();
    Entries entries;
    u8 unknown[8] = {};
    u8 set_target[24] = {};
    const RenderResource* bound = &target;
    std::memcpy(set_target + 8, &bound, 8);
    u32 clear = clear_colour;
    entries.add(0, 25, unknown, sizeof unknown, sort_entry_state_block);
    entries.append(render_command_set_render_target, set_target, sizeof set_target);
    entries.append(render_command_invalidate_targets, unknown, 4);
    entries.append(render_command_clear, &clear, 4);
    EXPECT_EQ(count_of(run(entries), "clear"), 1u);
    // A draw without a layout for its declaration is dropped after its shaders were bound.
    backend.create_pipeline_object_result = e_fail;
    Entries dropped;
    add_draw(dropped, pass(0), draw({{9, declaration()}}));
    std::vector<std::string> calls = run(dropped);
    EXPECT_EQ(count_of(calls, "shader"), 2u);
    EXPECT_EQ(count_of(calls, "draw"), 0u);
    EXPECT_EQ(executor().pending_input_layouts(), 1u);
    // The failed pair is committed like a made one, so it is not tried again.
    executor().commit_input_layouts();
    backend.create_pipeline_object_result = s_ok;
    run(dropped);
    EXPECT_EQ(executor().pending_input_layouts(), 0u);
}

TEST_F(D3DExecutor, StreamedVerticesGoThroughTheRingDiscardingOnlyWhenItStartsOrGrows) {
    struct Step {
        std::string buffer; // the size the ring grew to, empty when it did not
        std::string map_type;
        std::string binding;
    };
    // The ring's map is the draw's last (the constants are mapped before the streams).
    auto check = [&](D3DRenderContextExecutor& on, const Entries& entries, const Step& step) {
        std::vector<std::string> calls = run_on(on, entries);
        auto create = std::find(calls.begin(), calls.end(), "create_buffer");
        EXPECT_EQ(create != calls.end() ? *(create + 1) : "", step.buffer);
        auto map = std::find(calls.rbegin(), calls.rend(), "map");
        ASSERT_NE(map, calls.rend());
        EXPECT_EQ(*(map - 2), step.map_type);
        // The ring keeps its buffer: an unchanged binding is not sent again.
        auto vb = std::find(calls.begin(), calls.end(), "ia_vb");
        if (step.binding.empty())
            EXPECT_EQ(vb, calls.end());
        else if (vb != calls.end())
            EXPECT_EQ((vb + 2)->substr(1, step.binding.size()), step.binding);
        else
            ADD_FAILURE() << "no vertex buffers sent for " << step.binding;
    };
    u32 stream = vertex_stream(3, 100, 32, true);
    Entries entries;
    add_draw(entries, pass(0), draw({{5, stream}, {9, declaration()}}));
    // An empty ring grows to the first draw's 3,200 bytes, then to 6,400 for the second (both
    // discarding, both at element 0); the third fits beside the second.
    for (const Step& step : {Step{"3200", "type=4", "x/32@0"}, Step{"6400", "type=4", "x/32@0"},
                             Step{"", "type=5", "x/32@3200"}})
        check(executor(), entries, step);
    EXPECT_EQ(executor().vertex_ring().capacity, 6400u);

    // A ring that holds the three after a new frame: elements 0, 100 and 200, discarding only
    // first (the first keeps the binding the filling draw left).
    D3DRenderContextExecutor fresh(*device_, manager(), default_allocator());
    fresh.set_context(&immediate());
    Entries fill;
    add_draw(fill, pass(0), draw({{5, vertex_stream(7, 300, 32, true)}, {9, declaration()}}));
    run_on(fresh, fill);
    ASSERT_EQ(fresh.vertex_ring().capacity, 9600u);
    fresh.begin_frame();
    for (const Step& step :
         {Step{"", "type=4", ""}, Step{"", "type=5", "x/32@3200"}, Step{"", "type=5", "x/32@6400"}})
        check(fresh, entries, step);
    fresh.commit_input_layouts();
    EXPECT_THAT(messages.take(), IsEmpty());
}

TEST_F(D3DExecutor, StreamedIndicesAlignToTheirSizeAndRebindWhenTheFormatChanges) {
    u32 vertices = vertex_stream(3, 6, 20, false);
    u32 wide = index_stream(10, 3, true);
    u32 narrow = index_stream(11, 3, false);
    // A new frame in a ring grown by a larger draw: the three below fit.
    Entries fill;
    add_draw(fill, pass(0),
             draw({{5, vertices}, {6, index_stream(12, 64, true)}, {9, declaration()}}, 1));
    run(fill);
    executor().begin_frame();
    // 12 bytes of 32-bit indices (where the filling draw left the binding: nothing is sent),
    // then 16-bit ones at byte 12, then 32-bit ones at byte 20 (18 aligned up to 4).
    const std::vector<std::pair<u32, std::string>> steps = {
        {wide, ""}, {narrow, "x/57@12"}, {wide, "x/42@20"}};
    for (const auto& [indices, binding] : steps) {
        Entries entries;
        add_draw(entries, pass(0), draw({{5, vertices}, {6, indices}, {9, declaration()}}, 1));
        std::vector<std::string> calls = run(entries);
        auto ib = std::find(calls.begin(), calls.end(), "ia_ib");
        EXPECT_EQ(ib == calls.end() ? "" : *(ib + 1), binding);
        EXPECT_EQ(count_of(calls, "draw_indexed"), 1u);
    }
}

TEST(InstancedRuns, ARunGoesOnOnlyWithTheSameKeyButForTheDepth) {
    const u64 run = sort_key::instanced | u64(3) << sort_key::layer_shift | 2;
    struct Case {
        const char* what;
        u64 key;
        bool continues;
    };
    const Case cases[] = {
        {"another depth", run | u64(0x1234) << sort_key::depth_shift, true},
        {"a later pass placed high (a superset of the run's bits)",
         run | u64(2) << sort_key::high_pass_shift, false},
        {"another low pass", (run & ~u64(7)) | 3, false},
        {"not instanced", run & ~sort_key::instanced, false},
        {"another layer", run ^ u64(1) << sort_key::layer_shift, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(continues_instanced_run(run, c.key), c.continues) << c.what;
}

TEST_F(D3DExecutor, InstancedEntriesAreDrawnInRunsBeforeExecuteReturns) {
    u32 stream = vertex_stream(3, 6, 20, false);
    Entries entries;
    add_draw(entries, pass(0), draw({{5, stream}, {9, declaration()}}));
    add_draw(entries, pass(0) | sort_key::instanced, draw({{5, stream}, {9, declaration()}}, 2, 4));
    add_draw(entries, pass(0) | sort_key::instanced, draw({{5, stream}, {9, declaration()}}, 2, 4));
    std::vector<std::string> calls = run(entries);
    // The two instanced draws share a batch key: one draw of two instances.
    EXPECT_EQ(count_of(calls, "draw"), 2u);
    EXPECT_EQ(count_of(calls, "6x2"), 1u);
    EXPECT_EQ(executor().batcher().size(), 0u);
}

// Programs that draw instanced: pass 0 with the vertex and pixel shaders and an instancing block.
// Their data block: the local constants' slot at 0 with its 128 values at 32, and at 24 the slot
// of a shader resource, which receives the instance buffer's handle; the group's first element
// goes to the last float of the values.
class D3DBatcher : public D3DExecutor {
protected:
    static constexpr u32 batch_data_size = 160;
    static constexpr u32 values_at = 32;
    static constexpr u32 first_element_at = values_at + 124;

    explicit D3DBatcher(JobDispatcher* jobs = nullptr) : D3DExecutor(jobs) {}

    // The program's handle; copies are {resource 0, offset in the values, offset in the record,
    // bytes}.
    u32 instanced_program(u32 slot, u32 stride, const std::vector<InstancingCopy>& copies) {
        auto& made = programs_.emplace_back(std::make_unique<Made>());
        made->variants.variants.resize(1);
        ShaderVariant& variant = made->variants.variants[0];
        set_stage_code(variant.stages[vs], test::shader_blob("position_uv_vs"));
        set_stage_code(variant.stages[ps], test::shader_blob("textured_ps"));
        variant.stages[vs].constant_buffers.push_back({0, 128, 0, 0});
        variant.stages[ps].resource_views.push_back({0, 1, 0, 0});
        for (const InstancingCopy& copy : copies)
            variant.instancing.copies.push_back(copy);
        variant.instancing.record_size = stride;
        variant.instancing.buffer_offset = 24;
        variant.instancing.first_element_variable = 0;
        variant.instancing.first_element_offset = first_element_at - values_at;
        made->program.variants = &made->variants;
        made->program.instance_data_size = batch_data_size;
        made->program.resources.push_back({0, shader_resource_local_constants, 0});
        made->program.resources.push_back({1, shader_resource_texture, 24});
        made->description.handle = render_handle(render_resource_shader_program, slot);
        made->description.program = &made->program;
        manager().create(made->description);
        return made->description.handle;
    }

    // A draw of the program whose values are the floats first, first + 1, ... (32 of them) and
    // whose streams are its own, with the batch key.
    std::vector<u8> instanced_draw(u32 program, u64 batch_key, f32 first, u32 stream,
                                   bool constants = true) {
        u8 data[batch_data_size] = {};
        u32 local[2] = {0, no_render_handle};
        u64 values = values_at;
        std::memcpy(data, local, 8);
        std::memcpy(data + 8, &values, 8);
        for (u32 i = 0; i < 32; ++i) {
            f32 value = first + f32(i);
            std::memcpy(data + values_at + i * 4, &value, 4);
        }
        std::vector<u8> record = test::draw_record(program, {{5, stream}, {9, declaration()}}, data,
                                                   constants ? batch_data_size : 0, 2, 6);
        DrawCommand head;
        std::memcpy(&head, record.data(), sizeof head);
        head.batch_key = batch_key;
        std::memcpy(record.data(), &head, sizeof head);
        return record;
    }

    // The constants of the draw record of entry i, as played.
    std::vector<f32> played_values(const Entries& entries, u32 i) const {
        const u8* at = entries.commands.data() + entries.list[i].offset;
        CommandRecordHeader header;
        std::memcpy(&header, at, sizeof header);
        DrawCommand head;
        std::memcpy(&head, at + header.payload_offset, sizeof head);
        std::vector<f32> values(32);
        std::memcpy(values.data(), at + header.payload_offset + head.constants_offset + values_at,
                    128);
        return values;
    }
    u32 played_handle(const Entries& entries, u32 i) const {
        const u8* at = entries.commands.data() + entries.list[i].offset;
        CommandRecordHeader header;
        std::memcpy(&header, at, sizeof header);
        DrawCommand head;
        std::memcpy(&head, at + header.payload_offset, sizeof head);
        u32 value;
        std::memcpy(&value, at + header.payload_offset + head.constants_offset + 24, 4);
        return value;
    }

    std::vector<f32> records() const {
        const PodArray<u8>& data = device_->executor()->batcher().instance_data();
        std::vector<f32> out(data.size() / 4);
        std::memcpy(out.data(), data.data(), data.size());
        return out;
    }

    struct Made {
        ShaderVariantList variants{default_allocator()};
        ShaderProgram program{default_allocator()};
        RenderShaderProgram description;
    };
    std::vector<std::unique_ptr<Made>> programs_;
};

constexpr u64 instanced_pass = pass(0) | sort_key::instanced;

TEST_F(D3DBatcher, ThreeDrawsOfOneBatchKeyBecomeOneDrawOfThreeInstances) {
    u32 stream = vertex_stream(3, 6, 20, false);
    u32 other = vertex_stream(4, 9, 20, false);
    // 80-byte records: values 4 to 19 as they stand, then values 0 to 3.
    u32 program = instanced_program(11, 80, {{0, 16, 0, 64}, {0, 0, 64, 16}});
    Entries entries;
    for (u32 i = 0; i < 3; ++i)
        add_draw(entries, instanced_pass | u64(i) << sort_key::depth_shift,
                 instanced_draw(program, 7, f32(100 * i), i == 2 ? other : stream));
    std::vector<std::string> calls = run(entries);
    EXPECT_EQ(count_of(calls, "draw"), 1u);
    EXPECT_EQ(count_of(calls, "6x3"), 1u) << "the first draw's primitives, three instances";
    std::vector<f32> data = records();
    ASSERT_EQ(data.size() * 4, 240u);
    for (u32 i = 0; i < 3; ++i) {
        f32 base = f32(100 * i);
        // The 64 bytes as a matrix, transposed: row r holds column r of the values.
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                EXPECT_EQ(data[i * 20 + r * 4 + c], base + 4 + f32(c * 4 + r)) << i;
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(data[i * 20 + 16 + c], base + f32(c)) << i;
    }
    EXPECT_EQ(played_values(entries, 0)[31], 0.0f) << "first element 0";
    EXPECT_EQ(played_handle(entries, 0), device_->executor()->batcher().instance_buffer().handle);
    EXPECT_THAT(messages.take(), IsEmpty());
}

TEST_F(D3DBatcher, GroupsFollowTheirFirstDrawsAndStartOnWholeElements) {
    u32 stream = vertex_stream(3, 6, 20, false);
    u32 wide = instanced_program(11, 64, {{0, 0, 0, 16}, {0, 16, 16, 48}});
    u32 narrow = instanced_program(12, 32, {{0, 8, 0, 32}});
    u32 odd = instanced_program(13, 20, {{0, 0, 0, 20}});
    Entries entries;
    // Batch keys 5, 6, 5, 6, 6, 9, 10 in that order: groups 5 (two draws, 64-byte records), 6
    // (three, 32 bytes), 9 (one, 20 bytes) and 10 (one, 32 bytes).
    const u64 keys[] = {5, 6, 5, 6, 6, 9, 10};
    for (u32 i = 0; i < 7; ++i) {
        u32 program = keys[i] == 5 ? wide : keys[i] == 9 ? odd : narrow;
        add_draw(entries, instanced_pass, instanced_draw(program, keys[i], f32(10 * i), stream));
    }
    std::vector<std::string> calls = run(entries);
    EXPECT_EQ(count_of(calls, "draw"), 4u);
    EXPECT_EQ(count_of(calls, "6x2"), 1u);
    EXPECT_EQ(count_of(calls, "6x3"), 1u);
    // 2 x 64 bytes, then 3 x 32: the second group starts at element 128 / 16; the fourth after
    // the third's 20 bytes, on the next whole element.
    EXPECT_EQ(played_values(entries, 0)[31], 0.0f);
    EXPECT_EQ(played_values(entries, 1)[31], 8.0f);
    EXPECT_EQ(played_values(entries, 5)[31], 14.0f);
    EXPECT_EQ(played_values(entries, 6)[31], 16.0f);
    std::vector<f32> data = records();
    ASSERT_EQ(data.size(), (256u + 32u) / 4);
    EXPECT_EQ(data[16], 20.0f) << "the second draw of the first group";
    EXPECT_EQ(data[32], 12.0f) << "the second group's first record: values from 2 on";
    EXPECT_EQ(data[40], 32.0f) << "its second record, from the fourth draw";
    EXPECT_EQ(data[56], 50.0f) << "the third group";
    EXPECT_EQ(data[64], 62.0f) << "the fourth group";
}

TEST_F(D3DBatcher, DrawsWithoutCopiedConstantsAndDamagedCopiesAreNotTrusted) {
    u32 stream = vertex_stream(3, 6, 20, false);
    u32 program = instanced_program(11, 32, {{0, 0, 0, 16}, {0, 120, 16, 16}, {1, 0, 16, 16}});
    Entries entries;
    add_draw(entries, instanced_pass, instanced_draw(program, 5, 0.0f, stream));
    add_draw(entries, instanced_pass, instanced_draw(program, 5, 100.0f, stream, false));
    add_draw(entries, instanced_pass, instanced_draw(program, 5, 200.0f, stream, false));
    add_draw(entries, instanced_pass, instanced_draw(program, 5, 300.0f, stream));
    std::vector<std::string> calls = run(entries);
    // The two without constants one by one, the other two as one group.
    EXPECT_EQ(count_of(calls, "draw"), 3u);
    EXPECT_EQ(count_of(calls, "6x2"), 1u);
    // A copy past the values' end and one from a slot that holds no constants are left out.
    std::vector<f32> data = records();
    ASSERT_EQ(data.size(), 16u);
    EXPECT_EQ(std::vector<f32>(data.begin(), data.begin() + 8),
              (std::vector<f32>{0, 1, 2, 3, 0, 0, 0, 0}));
    EXPECT_EQ(data[8], 300.0f);
    EXPECT_THAT(messages.take(), IsEmpty());
}

// A frame of two instanced runs around a plain draw, each run's draws reading the instance
// buffer: on the immediate context, or recorded on a deferred one (one batch) and played later.
class BatchFrame : public D3DBatcher {
public:
    explicit BatchFrame(JobDispatcher* jobs) : D3DBatcher(jobs) {}
    void TestBody() override {}

    std::vector<std::string> frame() {
        u32 stream = vertex_stream(3, 6, 20, false);
        u32 program = instanced_program(11, 16, {{0, 0, 0, 16}});
        Entries entries;
        for (u32 i = 0; i < 3; ++i)
            add_draw(entries, u64(1) << 20 | instanced_pass,
                     instanced_draw(program, 5, f32(i), stream));
        add_draw(entries, u64(2) << 20 | pass(0), draw({{5, stream}, {9, declaration()}}));
        for (u32 i = 0; i < 2; ++i)
            add_draw(entries, u64(3) << 20 | instanced_pass,
                     instanced_draw(program, 5, f32(50 + i), stream));
        device_->execute_sorted(u32(entries.list.size()), entries.list.data());
        immediate().flush();
        std::lock_guard guard(backend.lock());
        return backend.draws;
    }
};

TEST(D3DBatcherFrames, EachRunOfADeferredRecordingReadsItsOwnRecords) {
    std::vector<std::string> reference;
    {
        test::RenderGlobalsScope globals;
        BatchFrame maker(nullptr);
        reference = maker.frame();
        ASSERT_EQ(reference.size(), 3u);
        EXPECT_NE(reference[0], reference[2]) << "the runs read different records";
    }
    test::RenderGlobalsScope globals("", "use_deferred_contexts = true");
    BatchFrame maker(nullptr);
    EXPECT_EQ(maker.frame(), reference);
}

class D3DDispatch : public D3DExecutor {
protected:
    D3DDispatch() {
        target_.handle = render_handle(render_resource_render_target, 6);
        copy_.handle = render_handle(render_resource_render_target, 7);
        for (RenderTarget* made : {&target_, &copy_}) {
            made->pixel_format = 0;
            made->width = made->height = 8;
            manager().create(*made);
        }
        flushed();
    }

    // A state block at key 0 binding the target with a viewport and clearing it, then plain
    // copies keyed 1 up, count entries in all.
    void fill(RenderContext& context, u32 plain) {
        context.begin_state_block(0);
        context.set_render_target(0, &target_, 0);
        RenderViewportRect half{0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 1.0f};
        context.set_viewports(1, &half);
        context.clear(clear_colour);
        context.end_state_block();
        for (u32 i = 0; i < plain; ++i)
            context.copy_resource(copy_.handle, target_.handle, i + 1, nullptr);
    }

    RenderTarget target_, copy_;
};

TEST_F(D3DDispatch, WithoutTheCapEverythingRunsOnTheImmediateContext) {
    test::RenderGlobalsScope globals;
    RenderContext context(default_allocator());
    device_->dispatch(0, nullptr);
    fill(context, 3);
    RenderContext* contexts[] = {&context};
    device_->dispatch(1, contexts);
    std::vector<std::string> calls = flushed();
    EXPECT_EQ(count_of(calls, "copy_region"), 3u);
    EXPECT_EQ(count_of(calls, "clear"), 1u);
    EXPECT_EQ(device_->free_deferred_contexts(), 0u);
}

TEST_F(D3DDispatch, BatchesStartFromTheStateBuiltBeforeThemWithoutItsClears) {
    test::RenderGlobalsScope globals("", "use_deferred_contexts = true");
    RenderContext empty(default_allocator());
    RenderContext* nothing[] = {&empty};
    device_->dispatch(1, nothing);
    EXPECT_THAT(flushed(), IsEmpty());

    struct Case {
        u32 plain;   // copies after the state block
        u32 batches; // of 10 entries (the last shorter)
        u32 kept;    // deferred contexts in the free list afterwards
    };
    for (const Case& c : {Case{14, 2, 2}, Case{25, 3, 3}, Case{4, 1, 3}}) {
        SCOPED_TRACE(c.plain);
        RenderContext context(default_allocator());
        fill(context, c.plain);
        RenderContext* contexts[] = {&context};
        device_->dispatch(1, contexts);
        std::vector<std::string> calls = flushed();
        EXPECT_EQ(count_of(calls, "copy_region"), c.plain);
        // The block's clear runs once; every batch binds its target and viewport.
        EXPECT_EQ(count_of(calls, "clear"), 1u);
        EXPECT_EQ(count_of(calls, "[0,0,4,4]"), c.batches);
        // The free list keeps the most contexts any dispatch took.
        EXPECT_EQ(device_->free_deferred_contexts(), c.kept);
    }
    EXPECT_THAT(messages.take(), IsEmpty());
}

// One frame made on a device whose parallel batches run on a pool's jobs (or at once without
// one): a state block binding a target, then draws with their own constants, some of them
// streaming their vertices and some reading the bound target (through its copy).
class FrameMaker : public D3DExecutor {
public:
    explicit FrameMaker(JobDispatcher* jobs) : D3DExecutor(jobs) {
        target_.handle = render_handle(render_resource_render_target, 6);
        target_.pixel_format = 0;
        target_.width = target_.height = 16;
        manager().create(target_);
    }
    void TestBody() override {}
    u32 kept_contexts() const { return device_->free_deferred_contexts(); }
    std::vector<std::string> reports() { return messages.take(); }

    // What each draw of this frame saw, as the double describes it.
    std::vector<std::string> frame() {
        {
            std::lock_guard guard(backend.lock());
            backend.draws.clear();
        }
        u32 still = vertex_stream(3, 90, 20, false);
        u32 streamed = vertex_stream(4, 100, 20, true);
        Entries entries;
        u8 set_target[24] = {};
        const RenderResource* bound = &target_;
        std::memcpy(set_target + 8, &bound, 8);
        u8 viewports[8 + sizeof(RenderViewportRect)] = {1, 0, 0, 0, 8};
        RenderViewportRect half{0.0f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f};
        std::memcpy(viewports + 8, &half, sizeof half);
        u32 clear = clear_colour;
        entries.add(0, render_command_set_render_target, set_target, sizeof set_target,
                    sort_entry_state_block);
        entries.append(render_command_set_viewports, viewports, sizeof viewports);
        entries.append(render_command_clear, &clear, 4);
        for (u32 i = 0; i < 30; ++i) {
            f32 value = f32(i);
            std::memcpy(data_ + 32, &value, 4);
            u32 texture = i % 5 ? no_render_handle : target_.handle;
            std::memcpy(data_ + 24, &texture, 4);
            add_draw(entries, u64(i + 1) << 20 | pass(0),
                     draw({{5, i % 3 ? still : streamed}, {9, declaration()}}, 2 + i % 4));
        }
        device_->execute_sorted(u32(entries.list.size()), entries.list.data());
        immediate().flush();
        std::lock_guard guard(backend.lock());
        return backend.draws;
    }

private:
    RenderTarget target_;
};

TEST(D3DDispatchFrames, TheImmediateAndTheDeferredPathsDrawTheSameFrame) {
    std::vector<std::string> reference;
    {
        test::RenderGlobalsScope globals;
        FrameMaker maker(nullptr);
        reference = maker.frame();
        EXPECT_EQ(reference.size(), 30u);
        EXPECT_EQ(std::count_if(reference.begin(), reference.end(),
                                [](const std::string& draw) {
                                    return draw.find("pixel=main(srv,)") != std::string::npos;
                                }),
                  6);
    }
    for (u32 workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        test::JobPool pool(workers);
        test::RenderGlobalsScope globals("", "use_deferred_contexts = true");
        FrameMaker maker(&pool.jobs);
        // The second frame runs on the batch executors the first one kept.
        for (u32 frame = 0; frame < 2; ++frame) {
            EXPECT_EQ(maker.frame(), reference);
            EXPECT_EQ(maker.kept_contexts(), 4u);
        }
        EXPECT_THAT(maker.reports(), IsEmpty());
    }
}

} // namespace
} // namespace korvalin::d3d_render_context_executor_test
