/*
 * Checks what resource contexts write into their command streams and how handles are given out and
 * taken back. Allocating a resource gives it a handle and writes a create command; releasing it
 * clears the handle and writes a destroy command. The freed slot returns to the shared pool later,
 * when the executed context is handed back to the device. Two further tests cover how a sized
 * target works out its size from its dependency and how a tracking allocator returns its blocks.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/device/render_device.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/tracking_allocator.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

// Rewinds first, so it can be called at any time and returns the commands from the start. The
// records refer to their payloads by pointer, so the context must stay as it is while the list is
// in use.
std::vector<CommandRecord> records(RenderResourceContext& context) {
    std::vector<CommandRecord> all;
    CommandRecord record;
    context.commands().rewind();
    while (context.commands().next_record(record))
        all.push_back(record);
    return all;
}

template <class T> T read(const u8* at) {
    T value;
    // Copied byte by byte, so the place read from needs no alignment for T.
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Hands back in its destructor the contexts it gave out. A test that returns such a context itself
// must also take it off the list, or it would be returned twice.
struct Device {
    ~Device() {
        for (RenderResourceContext* context : taken)
            device.release_resource_context(context);
    }
    RenderResourceContext& context() {
        taken.push_back(device.new_resource_context());
        return *taken.back();
    }
    test::RecordingRenderDevice device;
    std::vector<RenderResourceContext*> taken;
};

TEST(RenderResourceContext, HandlesCarryTheirKindAndCreatesCarryTheHandle) {
    Device d;
    RenderResourceContext& context = d.context();
    RenderTexture texture(default_allocator());
    RenderConstantBuffer constants;
    constants.size = 64;
    RenderTarget target;
    RenderShaderProgram program;
    RenderVertexDeclaration declaration;
    struct Case {
        RenderResource* resource;
        u32 top_byte;
        u32 opcode;
        u32 payload_size;
    } cases[] = {
        {&texture, 0, resource_command_create_texture, 48},
        {&constants, 4, resource_command_create_constant_buffer, 24},
        {&target, 1, resource_command_create_render_target, 80},
        {&program, 10, resource_command_create_shader_program, 8},
        {&declaration, 9, resource_command_create_vertex_declaration, 332},
    };
    // The allocation order is the order of the cases, which the slot check below relies on.
    for (const Case& c : cases)
        context.allocate(c.resource);
    std::vector<CommandRecord> written = records(context);
    ASSERT_EQ(written.size(), std::size(cases));
    for (u32 i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.opcode);
        // The top byte tells the kind and the lower 24 bits the slot. The constant buffer comes
        // second, so its handle is 0x04000001.
        EXPECT_EQ(c.resource->handle >> 24, c.top_byte);
        EXPECT_EQ(c.resource->handle & 0xFFFFFF, i); // one pool for every kind
        EXPECT_EQ(written[i].kind, c.opcode);
        EXPECT_EQ(written[i].payload_size, c.payload_size);
        EXPECT_EQ(reinterpret_cast<u64>(written[i].payload) % 8, 0u);
        // The payload for a shader program is just the 8-byte address of its description; the
        // other kinds carry their handle at byte 4.
        if (c.opcode == resource_command_create_shader_program)
            EXPECT_EQ(read<u64>(written[i].payload), reinterpret_cast<u64>(&program));
        else
            EXPECT_EQ(read<u32>(written[i].payload + 4), c.resource->handle);
    }
}

TEST(RenderResourceContext, TextureCreatesListTheirDataPointersAfterA48ByteHead) {
    Device d;
    RenderResourceContext& context = d.context();
    RenderTexture texture(default_allocator());
    texture.pixel_format = 6;
    texture.width = 1024;
    texture.height = 512;
    texture.mip_levels = 11;
    // A width of 1024 halves down to 1 in 11 levels, with one pointer for each. The payload is
    // therefore 48 + 11 * 8 = 136 bytes, and the last pointer, 0x1000 + 10, lies 80 bytes into the
    // list.
    for (u64 i = 0; i < 11; ++i)
        texture.data.push_back(0x1000 + i);
    context.allocate(&texture);
    std::vector<CommandRecord> written = records(context);
    ASSERT_EQ(written.size(), 1u);
    const u8* payload = written[0].payload;
    EXPECT_EQ(written[0].payload_size, 136u);
    EXPECT_EQ(read<u32>(payload + 8), 6u);
    EXPECT_EQ(read<u32>(payload + 20), 1024u);
    EXPECT_EQ(read<u32>(payload + 32), 11u); // mip levels
    EXPECT_EQ(read<u32>(payload + 36), 11u); // pointers
    // The place of the pointer list, counted in bytes from the start of the payload.
    EXPECT_EQ(read<u32>(payload + 40), 48u);
    EXPECT_EQ(read<u64>(payload + 48), 0x1000u);
    EXPECT_EQ(read<u64>(payload + 48 + 80), 0x100Au);
}

TEST(RenderResourceContext, StreamCreatesCarryTheAddressOfTheirData) {
    Device d;
    RenderResourceContext& context = d.context();
    u8 data[16] = {};
    // A stream normally names an object whose second word, at byte 8, is the address of the data.
    // With stream_source_data the source is the data itself, so both vertex streams must give the
    // same address.
    struct {
        u64 first_word = 0;
        const void* data;
    } source{0, data};
    RenderVertexStream by_object;
    by_object.source = &source;
    RenderVertexStream direct;
    direct.source_kind = stream_source_data;
    direct.source = data;
    RenderIndexStream without_object;
    RenderTypedBuffer typed;
    typed.source = &source;
    for (RenderResource* resource :
         std::initializer_list<RenderResource*>{&by_object, &direct, &without_object, &typed})
        context.allocate(resource);
    std::vector<CommandRecord> written = records(context);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].payload_size, 56u);
    EXPECT_EQ(read<u64>(written[0].payload + 48), reinterpret_cast<u64>(data));
    EXPECT_EQ(read<u64>(written[1].payload + 48), reinterpret_cast<u64>(data));
    EXPECT_EQ(written[2].payload_size, 48u);
    // Without a source the address is written as zero and the payload keeps its size. In these
    // creates the address fills the last eight bytes: 48 of 56, 40 of 48 and 32 of 40.
    EXPECT_EQ(read<u64>(written[2].payload + 40), 0u);
    EXPECT_EQ(written[3].payload_size, 40u);
    EXPECT_EQ(read<u64>(written[3].payload + 32), reinterpret_cast<u64>(data));
}

TEST(RenderResourceContext, ASlotIsReusedOnlyAfterItsDestroyWasExecutedAndReset) {
    Device d;
    // Taken straight from the device, because the test hands it back itself in the middle.
    RenderResourceContext* first = d.device.new_resource_context();
    RenderTexture a(default_allocator()), b(default_allocator()), c(default_allocator());
    first->allocate(&a);
    EXPECT_EQ(a.handle, 0u);
    first->release(&a);
    EXPECT_EQ(a.handle, no_render_handle);
    std::vector<CommandRecord> written = records(*first);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].kind, u32(resource_command_destroy_texture));
    // The command keeps the old handle 0, although the resource's own handle is already cleared.
    EXPECT_EQ(read<u32>(written[1].payload + 4), 0u);

    RenderResourceContext& second = d.context();
    second.allocate(&b);
    EXPECT_EQ(b.handle, 1u); // slot 0 is still the GPU's
    // Both steps come before the context is handed back: slot 0 may be given out again once the
    // destroy in it has been carried out, and then c receives it.
    first->set_pending();
    first->mark_executed();
    d.device.release_resource_context(first);
    second.allocate(&c);
    EXPECT_EQ(c.handle, 0u);
}

TEST(RenderResourceContext, ReleasingWhatHasNoGpuResourceWritesNothing) {
    Device d;
    RenderResourceContext& context = d.context();
    BackBufferTarget back_buffer;
    // Set by hand, as allocating a back buffer writes no command. Releasing it must still clear
    // the handle, but without a destroy command.
    back_buffer.handle = 0x01000005;
    context.allocate(&back_buffer);
    context.release(&back_buffer);
    EXPECT_EQ(back_buffer.handle, no_render_handle);
    RenderConstantBuffer never_allocated;
    context.release(&never_allocated);
    EXPECT_EQ(never_allocated.handle, no_render_handle);
    RenderResource unused{render_resource_unused};
    context.allocate(&unused);
    EXPECT_TRUE(records(context).empty());

    // So resetting hands no slot 0xFFFFFF to the pool.
    d.device.release_resource_context(&context);
    // The context was handed back on the line above, so the list is emptied before the destructor
    // walks it.
    d.taken.clear();
    RenderResourceContext& next = d.context();
    RenderConstantBuffer fresh;
    next.allocate(&fresh);
    EXPECT_EQ(fresh.handle, (4u << 24) | 0);
}

TEST(RenderResource, ACopyTakesItsSizeAndFormatFromItsDependency) {
    test::RecordingRenderDevice device;
    RenderTarget source;
    source.width = 1279;
    source.height = 720;
    source.pixel_format = 25;
    source.sample_count = 4;
    // Traced through the table: 1279 * 0.5 = 639.5 gives 640, already a multiple of 16; 1279 * 0.3
    // = 383.7 gives 384; a scale of 0 gives 1, the least size; and 1279 aligned to 100 gives 1300.
    // An unset format takes the source's 25, a set one stays.
    struct Case {
        f32 scale;
        u32 align;
        u32 format;
        u32 width;
        u32 format_after;
    } cases[] = {
        {0.5f, 1, pixel_format_unset, 640, 25},
        {0.5f, 16, 3, 640, 3},
        {0.0f, 1, 7, 1, 7},
        {0.3f, 0, 9, 384, 9}, // an alignment below 1 counts as 1
        {1.0f, 100, 9, 1300, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        SizedRenderTarget copy;
        copy.dependency = &source;
        copy.swap_chain = 0;
        copy.w_scale = c.scale;
        copy.h_scale = 1.0f;
        copy.width_align = c.align;
        copy.pixel_format = c.format;
        RenderResource::resolve_size(copy, device);
        EXPECT_EQ(copy.width, c.width);
        EXPECT_EQ(copy.height, 720u);
        EXPECT_EQ(copy.pixel_format, c.format_after);
        // Follows from the source's four samples.
        EXPECT_EQ(copy.multisampled, 1);
    }
}

TEST(TrackingAllocator, GivesEveryBlockBackAtOnce) {
    test::TestAllocator backing;
    TrackingAllocator tracking(backing);
    void* a = tracking.allocate(16, 8).pointer;
    void* b = tracking.allocate(32, 8).pointer;
    tracking.allocate(64, 8);
    tracking.deallocate(b);
    EXPECT_EQ(tracking.block_count(), 2u);
    // Three blocks less the freed one leave two, and the allocator's own record makes three. That
    // record stays after release_all, hence the one live block at the end.
    EXPECT_EQ(backing.live_blocks, 3u); // two blocks and the record
    tracking.release_all();
    EXPECT_EQ(tracking.block_count(), 0u);
    EXPECT_EQ(backing.live_blocks, 1u);
    (void)a;
}

} // namespace
} // namespace korvalin
