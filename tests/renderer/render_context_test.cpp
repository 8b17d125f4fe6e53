/*
 * Records draws, state commands, resource updates and mapped uploads into a RenderContext and
 * checks both of its outputs. The command stream holds the records; the sort entries hold a key
 * plus the offset and size of the bytes they stand for, so two entries can share one record and
 * one entry can span several. The depth-bits test calls its function directly; the others build a
 * Context, which wires a layer configuration, a batch and a shader entry together, and inspect
 * what their calls left behind. Payloads are compared at fixed byte offsets, so a change to a
 * command's layout has to be matched here.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/core/draw_batch.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "tests/support/test_allocator.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace korvalin {
namespace {

// The layer number is shifted up within the key, which leaves the low bits free: the tests put 1
// or 2 there to tell the two passes' entries apart.
constexpr u64 layer_2 = u64(2) << sort_key::layer_shift;
constexpr u64 layer_3 = u64(3) << sort_key::layer_shift;

// A program of two passes drawing in layer configuration slot 1: pass 0 in layer 2 (front to
// back), pass 1 in layer 3 (back to front) and only for pass-flag bit 4; neither draws in slot 0.
struct Program {
    Program() {
        // Resizing leaves the slots as the heap had them; slot 0's keys must read 0.
        program.passes.resize(2);
        program.passes[0] = ShaderPass{};
        program.passes[1] = ShaderPass{};
        // A slot's configuration is the pass-flag bits it needs, its sort mode and its base key.
        // Needing 0 matches whatever mask the caller passes, so pass 0 draws under a mask of bit 5
        // alone, while pass 1 does not.
        program.passes[0].layer_configs[1] = {0, layer_sort_front_back, layer_2 | 1};
        program.passes[1].layer_configs[1] = {u64(1) << 4, layer_sort_back_front, layer_3 | 2};
        program.instance_data_size = 20;
        instance.resource.handle = (10u << 24) | 7;
        // The pointers set up here lead to members of this same object, so a Program has to stay
        // where it was built; a copied one would still refer to the first.
        instance.program = &program;
        constants.data = constant_data;
        for (u8 i = 0; i < 20; ++i)
            constant_data[i] = u8(100 + i);
        entry = {&instance, &constants};
    }
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    alignas(16) u8 constant_data[20];
    ShaderConstantBlock constants;
    ShaderInstanceEntry entry;
};

struct Context {
    Context() : config(allocator), context(allocator), batch(allocator) {
        config.name = 0x55;
        config.index = 1;
        // The context refers to the configuration instead of taking its values now: a test that
        // changes config.index afterwards expects the next draw to use the new slot.
        context.set_layer_config(&config, nullptr);
        batch.resources.push_back(render_resource_id(render_resource_vertex_stream, 0x05000003));
        batch.resources.push_back(render_resource_id(render_resource_index_stream, 0x06000004));
        batch.primitive_count = 12;
        batch.vertex_count = 36;
        batch.batch_key = 0x1234;
    }
    std::vector<CommandRecord> records() {
        std::vector<CommandRecord> all;
        CommandRecord record;
        // Reading moves a position along the stream, so rewinding first lets a test call this
        // again after recording more and still start at the first record. The records point into
        // the stream and do not own their payloads.
        context.commands().rewind();
        while (context.commands().next_record(record))
            all.push_back(record);
        return all;
    }
    // Declared first, so that it is constructed before the members that take it and destroyed
    // after them.
    test::TestAllocator allocator;
    LayerConfig config;
    RenderContext context;
    DrawBatch batch;
    Program program;
};

// A draw that no pass takes is reported by a null return, so a caller has to test the result
// before writing constants through it. Each case breaks one condition and leaves the others met;
// the mask is all ones throughout, so it is not the reason for any of them.
TEST(RenderContext, ADrawWithoutAMatchingPassWritesNothing) {
    struct Case {
        const char* name;
        u32 slot; // the context's layer configuration slot
        u64 mask; // the caller's pass mask
        bool no_config;
        bool no_instance;
    };
    // Pass 1 needs mask bit 4; pass 0 has no mask but is switched off by slot 0's key of 0.
    const Case cases[] = {
        {"the shader draws in no layer of this configuration", 0, ~0ull, false, false},
        {"no layer configuration", 1, ~0ull, true, false},
        {"no program for this pass slot", 1, ~0ull, false, true},
    };
    for (const Case& c : cases) {
        Context t;
        t.config.index = c.slot;
        if (c.no_config)
            t.context.set_layer_config(nullptr, nullptr);
        if (c.no_instance)
            t.program.entry.instance = nullptr;
        EXPECT_EQ(t.context.submit_draw(t.batch, t.program.entry, 0, c.mask, 0.5f), nullptr)
            << c.name;
        EXPECT_EQ(t.context.commands().size(), 0u) << c.name;
        EXPECT_TRUE(t.context.entries().empty()) << c.name;
    }
}

TEST(RenderContext, MatchingPassesShareOneDrawRecord) {
    Context t;
    u64 key_bits = u64(3) << sort_key::generator_step_shift;
    // Bit 4 of the mask admits pass 1, and pass 0 needs no bit, so both match.
    u8* constants = t.context.submit_draw(t.batch, t.program.entry, key_bits, u64(1) << 4, 0.25f);
    ASSERT_NE(constants, nullptr);

    std::vector<CommandRecord> records = t.records();
    ASSERT_EQ(records.size(), 1u);
    const CommandRecord& draw = records[0];
    EXPECT_EQ(draw.kind, render_command_draw);
    // The constants are aligned by their offset in the payload, 112 or 7 times 16, which gives an
    // aligned address only if the payload itself starts on a multiple of 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(draw.payload) % 16, 0u);

    const PodArray<SortEntry>& entries = t.context.entries();
    ASSERT_EQ(entries.size(), 2u);
    // Depth 0.25 times 65536 is 16384, or 0x4000, which front to back uses as it is. Back to front
    // takes 0xFFFF minus that, 0xBFFF, so that farther draws get smaller keys. The shift by 3
    // keeps the depth clear of the 1 and 2 in the low bits, and the caller's key bits go into both
    // keys.
    EXPECT_EQ(entries[0].key, layer_2 | 1 | key_bits | (u64(0x4000) << 3));
    EXPECT_EQ(entries[1].key, layer_3 | 2 | key_bits | (u64(0xBFFF) << 3));
    for (const SortEntry& entry : entries) {
        EXPECT_EQ(entry.offset, draw.offset);
        EXPECT_EQ(entry.size, draw.size);
        EXPECT_EQ(entry.flags, u32(sort_entry_draw));
        EXPECT_EQ(entry.stream, &t.context.commands());
    }

    // The head, the two resource ids, then the constants at the next 16 bytes.
    DrawCommand head;
    std::memcpy(&head, draw.payload, sizeof(head));
    EXPECT_EQ(head.primitive_count, 12u);
    EXPECT_EQ(head.vertex_count, 36u);
    EXPECT_EQ(head.instance_count, 1u);
    EXPECT_EQ(head.batch_key, 0x1234u);
    EXPECT_EQ(head.resource_count, 2u);
    // The ids start at 88 and take 2 times 8 bytes, ending at 104. The next multiple of 16 is 112,
    // and 20 bytes of constants from there end the payload at 132.
    EXPECT_EQ(head.resources_offset, 88u);
    EXPECT_EQ(head.constants_offset, 112u);
    EXPECT_EQ(head.extra_offset, 0u);
    EXPECT_EQ(head.fixed_size, draw.payload_size);
    EXPECT_EQ(head.program_handle, t.program.instance.resource.handle);
    EXPECT_EQ(head.constant_block, reinterpret_cast<u64>(&t.program.constants));
    u64 ids[2];
    std::memcpy(ids, draw.payload + 88, sizeof(ids));
    EXPECT_EQ(ids[0], render_resource_id(render_resource_vertex_stream, 0x05000003));
    // The returned pointer leads to the copy inside the record, so writing through it changes this
    // draw and leaves the shared constant block alone.
    EXPECT_EQ(constants, draw.payload + 112);
    EXPECT_EQ(std::memcmp(constants, t.program.constant_data, 20), 0);
    EXPECT_EQ(draw.payload_size, 132u);
}

TEST(RenderContext, APassMaskLeavesOutThePassesItDoesNotName) {
    Context t;
    // Bit 5 is not the one pass 1 needs, so only pass 0 is left. Depth 0 and no extra key bits
    // leave its base key unchanged.
    ASSERT_NE(t.context.submit_draw(t.batch, t.program.entry, 0, u64(1) << 5, 0.0f), nullptr);
    ASSERT_EQ(t.context.entries().size(), 1u);
    EXPECT_EQ(t.context.entries()[0].key, layer_2 | 1);
}

TEST(RenderContext, DepthBitsFollowTheLayersSortMode) {
    struct Case {
        f32 depth;
        u32 mode;
        u64 bits; // before the shift into place
    };
    // The last case, just below 1, gives about 65535.996 when multiplied by 65536. It has to come
    // out as 0xFFFF, since 0x10000 needs a 17th bit and would spill into the key bits above the
    // depth.
    const Case cases[] = {
        {0.25f, layer_sort_front_back, 0x4000},
        {0.25f, layer_sort_back_front, 0xBFFF},
        {0.0f, layer_sort_front_back, 0},
        {0.5f, layer_sort_explicit, 0},
        // The far plane and beyond sort last front to back, first back to front.
        {1.0f, layer_sort_front_back, 0xFFFF},
        {1.0f, layer_sort_back_front, 0},
        {7.0f, layer_sort_front_back, 0xFFFF},
        // Before the near plane, or not a number: nearest.
        {-0.5f, layer_sort_front_back, 0},
        {std::numeric_limits<f32>::quiet_NaN(), layer_sort_front_back, 0},
        {std::nextafter(1.0f, 0.0f), layer_sort_front_back, 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sort_key::depth_bits(c.depth, c.mode), c.bits << 3)
            << c.depth << " mode " << c.mode;
}

TEST(RenderContext, StateBlocksCoverTheirStateCommands) {
    Context t;
    RenderTarget target;
    target.kind = render_resource_render_target;
    RenderViewportRect viewport{0, 0, 1, 1, 0, 1};
    // Commands recorded inside the block get no entries of their own. The block gets one under
    // this key, so sorting moves them as a unit and keeps their order.
    t.context.begin_state_block(layer_2);
    EXPECT_TRUE(t.context.state_block_open());
    t.context.set_render_target(0, &target, 0);
    t.context.set_depth_stencil_target(nullptr, 0);
    t.context.set_viewports(1, &viewport);
    t.context.set_max_resolve_count(-1);
    t.context.clear(clear_colour | clear_depth);
    t.context.end_state_block();
    // Recorded after the block has ended, the copy gets its own entry; its key, one higher, sorts
    // it behind the block.
    t.context.copy_resource(1, 2, layer_2 + 1, nullptr);

    std::vector<CommandRecord> records = t.records();
    std::vector<u32> kinds;
    for (const CommandRecord& r : records)
        kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<u32>{10, 11, 12, 17, 14, 6}));
    const PodArray<SortEntry>& entries = t.context.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, layer_2);
    EXPECT_EQ(entries[0].flags, u32(sort_entry_state_block));
    EXPECT_EQ(entries[0].offset, 0u);
    // The block's bytes end where the sixth record starts, so its entry covers the five state
    // records and not the copy.
    EXPECT_EQ(entries[0].size, records[5].offset);
    EXPECT_EQ(entries[1].key, layer_2 + 1);
    EXPECT_EQ(entries[1].offset, records[5].offset);

    u64 bound;
    std::memcpy(&bound, records[0].payload + 8, sizeof(bound));
    EXPECT_EQ(bound, reinterpret_cast<u64>(&target));
    u32 count;
    std::memcpy(&count, records[2].payload, sizeof(count));
    EXPECT_EQ(count, 1u);
    // A head of 8 bytes, opening with the count, is followed by the one viewport's six 4-byte
    // values.
    EXPECT_EQ(records[2].payload_size, 8u + 24u);

    t.context.reset();
    EXPECT_EQ(t.context.commands().size(), 0u);
    EXPECT_TRUE(t.context.entries().empty());
    EXPECT_EQ(t.context.pass_slot(), RenderContext::no_pass_slot);
}

// A description's leading words, as resource owners lay them out.
struct Description {
    // As large as the biggest payload expected below, the vertex declaration's. Fields that a case
    // does not set read as 0.
    u8 bytes[332] = {};
    // Callers spell out T where the width matters, since it decides how many bytes are written.
    // The offset plus that size has to stay within the array.
    template <class T> void set(u32 offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof(T));
    }
    const RenderResource* resource() const {
        return reinterpret_cast<const RenderResource*>(bytes);
    }
};

TEST(RenderContext, ResourceUpdatesByKind) {
    // Mimics an object with a virtual table: the data pointer is its second word, which is where
    // an update must look for it.
    struct Source {
        void* vtable_word;
        const void* data;
    };
    alignas(16) u8 data[64];
    for (u32 i = 0; i < 64; ++i)
        data[i] = u8(i);
    Source source{nullptr, data};
    // Made-up addresses: an update may copy these words but must not follow them.
    u64 mips[3] = {11, 22, 33};
    PodArray<u64>* list = nullptr;
    (void)list;

    struct Case {
        u32 kind;
        u32 opcode;  // 0xFFFFFFFF: nothing is recorded
        u32 payload; // bytes
    };
    const Case cases[] = {
        {render_resource_vertex_stream, 0, 56},
        {render_resource_index_stream, 1, 48},
        {render_resource_vertex_declaration, 2, 332},
        {render_resource_texture, 3, 44 + 3 * 8},
        {render_resource_typed_buffer, 4, 40 + 64},
        {render_resource_constant_buffer, 5, 32 + 48},
        {render_resource_render_target, 0xFFFFFFFFu, 0},
        {render_resource_sized_render_target, 0xFFFFFFFFu, 0},
        {render_resource_back_buffer, 0xFFFFFFFFu, 0},
        {8, 0xFFFFFFFFu, 0},
        {render_resource_shader_program, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        Context t;
        Description d;
        // The kind comes first, then a handle that repeats the kind in its top byte. These 8 bytes
        // also open each recorded payload, which is checked below for all recorded kinds.
        d.set<u32>(0, c.kind);
        d.set<u32>(4, (c.kind << 24) | 9);
        switch (c.kind) {
        case render_resource_vertex_stream:
        case render_resource_index_stream:
            d.set<u32>(24, 0); // the data source is an object pointing at the data
            d.set<const void*>(32, &source);
            break;
        case render_resource_texture: // the data pointers: an array of 3 at offset 40
            d.set<u32>(40, 3);
            d.set<u32>(44, 3);
            d.set<const void*>(48, mips);
            break;
        case render_resource_typed_buffer:
            d.set<u32>(8, 64);
            d.set<const void*>(16, &source);
            break;
        case render_resource_constant_buffer:
            // Unlike the streams and the typed buffer, this kind points straight at its bytes,
            // with no source object between. Just 48 of the 64 are used.
            d.set<const void*>(8, data);
            d.set<u32>(16, 48);
            break;
        default:
            break;
        }
        t.context.update_resource(d.resource());
        std::vector<CommandRecord> records = t.records();
        if (c.opcode == 0xFFFFFFFFu) {
            EXPECT_TRUE(records.empty()) << "kind " << c.kind;
            EXPECT_TRUE(t.context.entries().empty()) << "kind " << c.kind;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << "kind " << c.kind;
        EXPECT_EQ(records[0].kind, c.opcode) << "kind " << c.kind;
        EXPECT_EQ(records[0].payload_size, c.payload) << "kind " << c.kind;
        EXPECT_EQ(std::memcmp(records[0].payload, d.bytes, 8), 0) << "kind " << c.kind;
        ASSERT_EQ(t.context.entries().size(), 1u);
        // 0 is the lowest key, so an update sorts ahead of draws whose keys carry a layer.
        EXPECT_EQ(t.context.entries()[0].key, 0u);
        EXPECT_EQ(t.context.entries()[0].flags, u32(sort_entry_data));

        const u8* p = records[0].payload;
        u64 address;
        switch (c.kind) {
        case render_resource_vertex_stream:
        case render_resource_index_stream:
            // A stream's record ends with the address of its data, not a copy, so that memory has
            // to outlive the record. Typed and constant buffers have their bytes copied into the
            // payload.
            std::memcpy(&address, p + c.payload - 8, 8);
            EXPECT_EQ(address, reinterpret_cast<u64>(data)) << "kind " << c.kind;
            break;
        case render_resource_texture: {
            u32 count, offset;
            std::memcpy(&count, p + 36, 4);
            std::memcpy(&offset, p + 40, 4);
            EXPECT_EQ(count, 3u);
            EXPECT_EQ(offset, 44u);
            // The three pointers follow the 44-byte head directly, giving 44 + 24 = 68 bytes.
            EXPECT_EQ(std::memcmp(p + 44, mips, sizeof(mips)), 0);
            break;
        }
        case render_resource_typed_buffer:
            EXPECT_EQ(std::memcmp(p + 40, data, 64), 0);
            break;
        case render_resource_constant_buffer:
            EXPECT_EQ(std::memcmp(p + 32, data, 48), 0);
            break;
        default:
            break;
        }
    }
}

TEST(RenderContext, MappedDataLiesInsideItsRecord) {
    Context t;
    Description stream;
    stream.set<u32>(0, render_resource_vertex_stream);
    stream.set<u32>(16, 10); // vertices
    stream.set<u32>(20, 12); // stride
    u8* room = t.context.map_resource(stream.resource(), 77, nullptr, 0);
    ASSERT_NE(room, nullptr);
    // Fills all 10 times 12 bytes of the room; the stream must still read back as one intact
    // record afterwards.
    std::memset(room, 0xEE, 120);
    std::vector<CommandRecord> records = t.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, render_command_map_vertex_stream);
    EXPECT_EQ(room, records[0].payload + 56);
    EXPECT_EQ(records[0].payload_size, 56u + 120u);
    ASSERT_EQ(t.context.entries().size(), 1u);
    EXPECT_EQ(t.context.entries()[0].key, 77u);
    EXPECT_EQ(t.context.entries()[0].flags, u32(sort_entry_data));

    // With a pass entry: one entry per matching pass, without depth bits.
    Description indices;
    indices.set<u32>(0, render_resource_index_stream);
    indices.set<u32>(16, 6);
    indices.set<u32>(20, 1); // 32-bit
    // Six 32-bit indices need 24 bytes behind the 48-byte head. The mask of all ones admits both
    // passes, so this one record adds two entries to the one already there.
    room = t.context.map_resource(indices.resource(), 0, &t.program.entry, ~0ull);
    ASSERT_NE(room, nullptr);
    records = t.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload_size, 48u + 24u);
    ASSERT_EQ(t.context.entries().size(), 3u);
    EXPECT_EQ(t.context.entries()[1].key, layer_2 | 1);
    EXPECT_EQ(t.context.entries()[2].key, layer_3 | 2);

    Description texture;
    texture.set<u32>(0, render_resource_texture);
    // Textures cannot be mapped this way: the result is null and the stream keeps its two records.
    EXPECT_EQ(t.context.map_resource(texture.resource(), 0, nullptr, 0), nullptr);
    EXPECT_EQ(t.records().size(), 2u);
}

} // namespace
} // namespace korvalin
