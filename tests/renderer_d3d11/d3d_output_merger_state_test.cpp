// Output-merger state and stage binding over the graphics layer's recording double: what reaches
// the device context when targets, viewports, clears, unordered-access views and stream output
// are bound, and what a stage's draw binding sends (constant buffers, shader resources, copies of
// targets being written), with the mirrors keeping repeated bindings unsent.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/pixel_format.h"
#include "renderer/d3d11/d3d_output_merger_state.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_shader_program.h"
#include "renderer/d3d11/d3d_stage_bindings.h"
#include "renderer/d3d11/render_device_settings.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/shown_render_window.h"
#include "tests/support/textured_draws.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::d3d_output_merger_state_test {
namespace {

using namespace d3d11;
using testing::ElementsAre;
using testing::IsEmpty;

using test::render_handle;

// Puts an OutputMergerState on top of a real D3DRenderDevice whose graphics layer is the recording
// backend. The state writes commands into the immediate context; flushed() turns them into one
// line of text and empties the log, while last_slots() and last_targets() look at the commands
// themselves and so must be called before it. Each expected line therefore covers just the calls
// since the previous flushed().
class D3DBinding : public testing::Test {
protected:
    // Each step needs the one before: the device must be initialized before its manager and
    // immediate context are used, and the executor needs that context before the state sends
    // through it. The last call drops what the start-up sent.
    D3DBinding() {
        device_ = std::make_unique<D3DRenderDevice>(nullptr);
        RenderDeviceSettings settings;
        EXPECT_TRUE(device_->initialize(&settings));
        executor_ =
            std::make_unique<D3DRenderContextExecutor>(*device_, manager(), default_allocator());
        executor_->set_context(&immediate());
        state_ = std::make_unique<OutputMergerState>(*executor_, manager());
        flushed();
    }

    D3DResourceManager& manager() { return device_->resource_manager(); }
    DeviceContext& immediate() { return device_->device()->immediate(); }
    OutputMergerState& state() { return *state_; }

    // The handle is made from the slot, so targets alive in one test need different slots. The
    // returned value is a description; the textures and views belong to the manager and are found
    // through the handle.
    RenderTarget target(u32 slot, u32 width = 8, u32 height = 8,
                        u32 format = pixel_format_r8g8b8a8) {
        RenderTarget made;
        made.pixel_format = format;
        made.width = width;
        made.height = height;
        made.handle = render_handle(render_resource_render_target, slot);
        manager().create(made);
        flushed(); // its clear at creation
        return made;
    }
    // Dereferenced without a check, so the target must have been created with the manager, as
    // target() does.
    RenderTargetEntry& entry(const RenderTarget& target) {
        return *manager().render_target(&target);
    }

    // The binding calls the context sent since the last look, in one line.
    std::string flushed() {
        // Commands stay in the context's stream until a flush; only then does the backend log
        // them.
        immediate().flush();
        std::string all;
        // "execute" has seven letters, so cutting them leaves the space that follows: this is why
        // the expected lines begin with one.
        for (const std::string& line : backend.calls_starting("execute"))
            all += line.substr(7);
        // Empties the log, so the next call does not report these lines again.
        backend.take();
        return all;
    }

    // The objects of the last slot record of that command still in the context's stream.
    template <class T> std::vector<T*> last_slots(Command command) {
        // Later records overwrite earlier ones, so the last match wins; without a match the result
        // is empty.
        std::vector<T*> found;
        const CommandStream& stream = immediate().stream();
        for (const d3d11::CommandRecord* record = stream.first(); record;
             record = stream.next(record)) {
            if (record->command != command)
                continue;
            // A slot record is followed by its array of count object pointers, where null stands
            // for an emptied slot.
            const auto& set = CommandStream::payload<SetStageSlotsRecord>(record);
            auto* objects =
                reinterpret_cast<T* const*>(CommandStream::extra<SetStageSlotsRecord>(record));
            found.assign(objects, objects + set.count);
        }
        return found;
    }
    // Returns a pointer into the stream, null when no targets were set. It is good only until the
    // next flush, so a test reads it first.
    const SetRenderTargetsRecord* last_targets() {
        const SetRenderTargetsRecord* found = nullptr;
        const CommandStream& stream = immediate().stream();
        for (const d3d11::CommandRecord* record = stream.first(); record;
             record = stream.next(record))
            if (record->command == Command::set_render_targets)
                found = &CommandStream::payload<SetRenderTargetsRecord>(record);
        return found;
    }

    // The messages and the backend are declared first, so they outlive the device, executor and
    // state, which are destroyed in reverse order: the state goes before the executor and manager
    // it refers to.
    test::D3D11Messages messages;
    test::RecordingD3D11 backend;
    std::unique_ptr<D3DRenderDevice> device_;
    std::unique_ptr<D3DRenderContextExecutor> executor_;
    std::unique_ptr<OutputMergerState> state_;
};

// A pixel stage reading shader resources and constant buffers from a data block laid out as the
// program's resource list says.
struct StageFixture {
    explicit StageFixture(D3DResourceManager& manager)
        : code(default_allocator()), resources(default_allocator()), samplers(default_allocator()),
          manager(manager) {}
    // Frees the one object that make() created, so make() is to be called once per fixture.
    ~StageFixture() { delete bindings; }

    // A resource of that kind whose slot (a handle, or a constant-buffer slot) is at offset.
    void add_resource(u32 kind, u32 offset, u32 value) {
        // The resource's index is its position in the list; the views and constant buffers in the
        // stage's code name it by that index.
        resources.push_back({u32(resources.size()), kind, offset});
        std::memcpy(data + offset, &value, 4);
    }
    // The bindings are built from code and samplers, so a test fills both before this call.
    // Resources and data are passed later, with each bind().
    StageBindings& make() {
        bindings =
            new StageBindings(manager.constant_buffers(), code, samplers, default_allocator());
        return *bindings;
    }
    // Needs make() first, as bindings is null until then.
    void bind(OutputMergerState& state, ShaderStage stage = ShaderStage::pixel) {
        bindings->bind_resources(state, stage, resources, data, sizeof data);
    }

    ShaderStageCode code;
    PodArray<ShaderProgramResource> resources;
    PodArray<NamedSampler> samplers;
    // Aligned to 8 because a resource entry may hold a 64-bit offset beside its 32-bit fields.
    // Offsets given to add_resource must leave room for 4 bytes within the 256.
    alignas(8) u8 data[256] = {};
    D3DResourceManager& manager;
    StageBindings* bindings = nullptr;
};

// D3D11 does not let a texture be read by a shader and written as a target at the same time, so
// the state clears the reading slots itself when the target is set.
TEST_F(D3DBinding, BindingATargetUnbindsItsShaderViewAtOnce) {
    RenderTarget written = target(1);
    ShaderResourceView* views[4] = {nullptr, nullptr, nullptr, entry(written).shader_view.get()};
    state().send_shader_resources(ShaderStage::pixel, views, 4);
    // Its sRGB view reads the same texture and goes too.
    ShaderResourceView* srgb[2] = {nullptr, entry(written).srgb_shader_view.get()};
    // If both views were the same object, the geometry slot would prove nothing about the sRGB
    // view.
    ASSERT_NE(srgb[1], views[3]);
    state().send_shader_resources(ShaderStage::geometry, srgb, 2);
    EXPECT_EQ(flushed(), " srv pixel 0 [-,-,-,x] srv geometry 0 [-,x]");

    // Just the slots that hold a view of this target are emptied, slot 1 of geometry and slot 3 of
    // pixel, each in its own call.
    state().set_render_target(0, &written, 0);
    // The targets themselves wait for the draw.
    EXPECT_EQ(flushed(), " srv geometry 1 [-] srv pixel 3 [-]");
    EXPECT_TRUE(state().dirty());
    // No sRGB flags are passed. The viewport and scissors go out with the targets, covering the
    // new target's full 8 x 8.
    state().apply(nullptr);
    EXPECT_EQ(flushed(), " om_targets rtv=[x,-,-,-,-,-,-,-] dsv=- uav=0[] viewports [0,0,8,8]"
                         " scissors [0,0,8,8]");
    EXPECT_FALSE(state().dirty());
    // The same target and view again changes nothing.
    state().set_render_target(0, &written, 0);
    // The comparison is made when the target is set, so a repeated binding costs no call at the
    // next draw.
    EXPECT_FALSE(state().dirty());
}

TEST_F(D3DBinding, AShaderReadingABoundColourTargetReadsItsCopyAndADepthTargetItself) {
    RenderTarget colour = target(1);
    RenderTarget depth = target(2, 8, 8, pixel_format_depth_stencil);
    StageFixture stage(manager());
    // Resources of kind 2 hold a handle at their offset. The views below put resource 0 in slot 0
    // and resource 1 in slot 1.
    stage.add_resource(2, 0, colour.handle);
    stage.add_resource(2, 8, depth.handle);
    stage.code.resource_views.push_back({0, 0, 0, 0});
    stage.code.resource_views.push_back({0, 1, 1, 0});
    stage.make();

    // Neither target is bound for writing yet, so both are read through their own views.
    stage.bind(state());
    EXPECT_THAT(last_slots<ShaderResourceView>(Command::set_shader_resources),
                ElementsAre(entry(colour).shader_view.get(), entry(depth).shader_view.get()));
    flushed();

    state().set_render_target(0, &colour, 0);
    state().set_depth_target(&depth, 0);
    // Setting the targets sends unbinding calls of its own; dropping them leaves the second bind's
    // record as the one last_slots() finds.
    flushed();
    stage.bind(state());
    std::vector<ShaderResourceView*> read =
        last_slots<ShaderResourceView>(Command::set_shader_resources);
    ASSERT_EQ(read.size(), 2u);
    ASSERT_NE(read[0], nullptr);
    EXPECT_NE(read[0], entry(colour).shader_view.get());
    // A different view alone could still look at the same texture, as an sRGB view does; the
    // resource behind it must differ too for it to be a copy.
    EXPECT_NE(&read[0]->resource(), entry(colour).texture.get());
    // The depth target keeps its own view even while it is bound for writing.
    EXPECT_EQ(read[1], entry(depth).shader_view.get());
}

TEST_F(D3DBinding, AnSrgbSamplerMakesItsResourcesReadTheSrgbView) {
    // 4 x 4 texels of 4 bytes. The texture receives only their address, so the vector must live
    // through the create call.
    std::vector<u8> texels(4 * 4 * 4, 0x80);
    RenderTexture texture(default_allocator());
    texture.handle = render_handle(render_resource_texture, 6);
    texture.pixel_format = pixel_format_r8g8b8a8;
    texture.width = texture.height = 4;
    texture.data.push_back(reinterpret_cast<u64>(texels.data()));
    manager().create(texture);
    TextureEntry& made = *manager().texture(texture.handle);
    ASSERT_NE(made.view.get(), made.srgb_view.get());

    SamplerHolder srgb;
    srgb.srgb = 1;
    StageFixture stage(manager());
    // The sampler is registered as name 21. Both views below read the same texture, but just the
    // one naming 21 gets the sRGB view; 22 matches no sampler and leaves the linear one.
    stage.samplers.push_back({21, &srgb});
    stage.add_resource(2, 0, texture.handle);
    stage.code.resource_views.push_back({21, 0, 0, 0});
    stage.code.resource_views.push_back({22, 0, 1, 0});
    stage.make();
    stage.bind(state(), ShaderStage::domain);
    EXPECT_THAT(last_slots<ShaderResourceView>(Command::set_shader_resources),
                ElementsAre(made.srgb_view.get(), made.view.get()));
}

TEST_F(D3DBinding, ColourClearsStopAtTheFirstEmptySlot) {
    RenderTarget first = target(1), third = target(2);
    RenderTarget depth = target(3, 8, 8, pixel_format_depth_stencil);
    state().set_render_target(0, &first, 0);
    // Slot 1 stays empty, so the colour clear stops there and this target is not reached.
    state().set_render_target(2, &third, 0);
    state().set_depth_target(&depth, 0);
    flushed();

    state().clear(clear_colour);
    // One clear for two bound colour targets: slot 0 alone.
    EXPECT_EQ(flushed(), " clear");
    state().clear(clear_depth);
    // The numbers are the clear flags, the depth value and the stencil value. Depth alone has flag
    // 1; depth with stencil has 3 and goes out as one call.
    EXPECT_EQ(flushed(), " clear_depth(1,1,0)");
    state().clear(clear_colour | clear_depth | clear_stencil);
    EXPECT_EQ(flushed(), " clear clear_depth(3,1,0)");
}

TEST_F(D3DBinding, ViewportsAndScissorsAreFractionsOfTheBoundTarget) {
    // Odd sizes make the rounding visible: halves of 1279 and 719 are not whole pixels.
    RenderTarget wide = target(1, 1279, 719);
    state().set_render_target(0, &wide, 0);
    RenderViewportRect quarter{0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 1.0f};
    state().set_viewports(1, &quarter);
    RelativeRect rect{0.5f, 0.5f, 0.5f, 0.5f};
    state().set_scissor_rects(1, &rect);
    // Origin and size are each cut to whole pixels: 1279 * 0.5 = 639.5 gives 639 and 719 * 0.5 =
    // 359.5 gives 359. The scissor's far edge is the sum of the cut values, 639 + 639 = 1278, not
    // 1279.
    EXPECT_EQ(flushed(), " viewports [639,359,639,359] scissors [639,359,1278,718]");

    // Without a colour target in slot 0 the depth target's size counts, and apply sends both
    // again for it.
    RenderTarget depth = target(2, 64, 32, pixel_format_depth_stencil);
    // The state keeps the fractions, not the pixels, so the same halves are worked out again for
    // the 64 x 32 depth target: origin 32,16 and far edge 64,32.
    state().set_render_target(0, nullptr, 0);
    state().set_depth_target(&depth, 0);
    state().apply(nullptr);
    EXPECT_EQ(flushed(), " om_targets rtv=[-,-,-,-,-,-,-,-] dsv=x uav=0[] viewports [32,16,32,16]"
                         " scissors [32,16,64,32]");
}

TEST_F(D3DBinding, ShaderResourcesPastAShorterListAreUnboundOnceAndThenNothingIsSent) {
    RenderTarget a = target(1), b = target(2);
    ShaderResourceView* five[5] = {entry(a).shader_view.get(), entry(b).shader_view.get(),
                                   entry(a).shader_view.get(), entry(b).shader_view.get(),
                                   entry(a).shader_view.get()};
    state().send_shader_resources(ShaderStage::vertex, five, 5);
    EXPECT_EQ(flushed(), " srv vertex 0 [x,x,x,x,x]");
    // The call still covers five slots, two views and three nulls; otherwise slots 2 to 4 would
    // keep their old views.
    state().send_shader_resources(ShaderStage::vertex, five, 2);
    EXPECT_EQ(flushed(), " srv vertex 0 [x,x,-,-,-]");
    // The mark is the highest slot index used, 4 for five slots, and it does not fall when the
    // tail is emptied.
    EXPECT_EQ(state().resource_high_mark(ShaderStage::vertex), 4u);
    // The mirror already holds two views and three nulls, so no call is needed.
    state().send_shader_resources(ShaderStage::vertex, five, 2);
    EXPECT_EQ(flushed(), "");
}

TEST_F(D3DBinding, UnorderedAccessViewsOfThePixelStageReplaceTheColourTargetsAndKeepDepth) {
    RenderTarget colour = target(1), written = target(2);
    RenderTarget depth = target(3, 8, 8, pixel_format_depth_stencil);
    // The target needs an unordered-access view before it can be bound as one.
    ASSERT_TRUE(entry(written).unordered_view);
    state().set_render_target(0, &colour, 0);
    state().set_depth_target(&depth, 0);
    state().apply(nullptr);
    flushed();

    RenderTargetEntry* views[] = {&entry(written)};
    // The first argument picks the stage: false is the pixel stage, true the compute stage.
    // Pixel-stage views share the output merger with the colour targets, hence the empty target
    // list, while depth stays bound.
    state().bind_unordered_access(false, views, 1);
    EXPECT_EQ(flushed(), " om_targets rtv=[] dsv=x uav=0[x]");

    // A compute shader writing the bound colour target takes it out of the output merger first.
    RenderTargetEntry* colour_view[] = {&entry(colour)};
    // The output merger must let go first, or the texture would be bound for writing in two
    // places. Its call comes ahead of cs_uav and keeps the depth target, whose 8 x 8 size sets the
    // viewport sent with it.
    state().bind_unordered_access(true, colour_view, 1);
    EXPECT_EQ(flushed(), " om_targets rtv=[-,-,-,-,-,-,-,-] dsv=x uav=0[] viewports [0,0,8,8]"
                         " scissors [0,0,8,8] cs_uav 0 [x]");
    // Binding it as a target again unbinds it from the compute stage.
    state().set_render_target(0, &colour, 0);
    // The compute slot is emptied at once, while the target itself waits for the next apply.
    EXPECT_EQ(flushed(), " cs_uav 0 [-]");
}

TEST_F(D3DBinding, SrgbOutputIsTheTargetsSrgbViewAndTheBackBuffersLinearOne) {
    RenderTarget colour = target(1);
    // One flag per target slot: slot 0 asks for sRGB output, the other seven do not.
    const u8 srgb[8] = {1};
    state().set_render_target(0, &colour, 0);
    state().apply(srgb);
    ASSERT_NE(last_targets(), nullptr);
    EXPECT_EQ(last_targets()->views[0], entry(colour).srgb_views[0].get());
    // Makes sure the check above could tell the two views apart.
    EXPECT_NE(entry(colour).srgb_views[0].get(), entry(colour).views[0].get());
    flushed();

    test::ShownRenderWindow window(16, 12);
    ASSERT_EQ(device_->create_swap_chain(&window, false), 0u);
    // The alias stands for whichever back buffer is meant and has to be resolved against swap
    // chain 0 to get the real resource.
    RenderResource* back_buffer = device_->resolve_resource(device_->back_buffer_alias(), 0);
    ASSERT_NE(back_buffer, nullptr);
    RenderTargetEntry* back = manager().render_target(back_buffer);
    ASSERT_TRUE(back && !back->views.empty());
    state().set_render_target(0, back_buffer, 0);
    state().apply(srgb);
    // The same flag is passed, yet the back buffer is written through its linear view.
    EXPECT_EQ(last_targets()->views[0], back->views[0].get());
    flushed();
    // The state lets go of the back buffer's view before the swap chain that owns it is destroyed.
    state().reset();
    device_->destroy_swap_chain(0);
}

TEST_F(D3DBinding, StreamOutputTargetsAreSentWhenTheyChanged) {
    RenderVertexStream stream;
    stream.handle = render_handle(render_resource_vertex_stream, 4);
    stream.vertex_count = 16;
    stream.stride = 16;
    stream.mode = 1;
    // D3D11 accepts a buffer as a stream-output target only if it was created with this bind flag.
    stream.extra_bind_flags = bind::stream_output;
    manager().create(stream);
    flushed();

    state().set_stream_output_target(0, stream.handle, 0);
    EXPECT_TRUE(state().stream_output_dirty());
    state().apply_stream_output();
    EXPECT_EQ(flushed(), " so_targets [x,-,-,-]");
    // Same stream and same last argument as already sent, so nothing becomes dirty; a change of
    // that argument alone, 0 to 64, is enough below.
    state().set_stream_output_target(0, stream.handle, 0);
    EXPECT_FALSE(state().stream_output_dirty());
    state().set_stream_output_target(0, stream.handle, 64);
    EXPECT_TRUE(state().stream_output_dirty());

    // The pending change to 64 is dropped, not sent: the reset empties the output merger, the
    // stream-output targets and the compute stage's views, and leaves nothing to apply.
    state().reset();
    EXPECT_EQ(flushed(), " om_targets rtv=[-,-,-,-,-,-,-,-] dsv=- uav=8[] so_targets [-,-,-,-]"
                         " cs_uav 0 [-,-,-,-,-,-,-,-] om_targets rtv=[-,-,-,-,-,-,-,-] dsv=-"
                         " uav=0[]");
    EXPECT_FALSE(state().stream_output_dirty());
}

TEST_F(D3DBinding, ConstantBuffersComeFromTheirResourceOrAreFilledFromTheBlock) {
    RenderConstantBuffer shared;
    shared.handle = render_handle(render_resource_constant_buffer, 5);
    shared.size = 16;
    manager().create(shared);
    StageFixture stage(manager());
    // Resource 0: a local buffer whose 16 bytes of values sit at offset 64; resource 1: the
    // shared buffer by handle.
    stage.add_resource(0, 0, 4);
    // The entry in the block has the 4 from add_resource at offset 0, a handle at 4 and the 64-bit
    // place of the values at 8. With no handle there, the stage fills its own buffer from that
    // place.
    u32 no_handle = no_render_handle;
    u64 values_at = 64;
    std::memcpy(stage.data + 4, &no_handle, 4);
    std::memcpy(stage.data + 8, &values_at, 8);
    stage.add_resource(1, 24, 4);
    // The second entry starts at 24, so its handle sits at 28; being a real one, it selects the
    // shared buffer.
    std::memcpy(stage.data + 28, &shared.handle, 4);
    const f32 values[4] = {1, 2, 3, 4};
    std::memcpy(stage.data + 64, values, 16);
    // Resource 0 goes to slot 2 and resource 1 to slot 0, each with 16 bytes. Nothing claims slot
    // 1, which is sent as null.
    stage.code.constant_buffers.push_back({0, 16, 2, 0});
    stage.code.constant_buffers.push_back({1, 16, 0, 0});
    StageBindings& bindings = stage.make();
    flushed();

    stage.bind(state());
    // Read ahead of flushed(), which empties the stream.
    std::vector<Buffer*> sent = last_slots<Buffer>(Command::set_constant_buffers);
    Resource* own = bindings.constant_buffers()[0].holder->resource.get();
    Resource* by_handle = manager().constant_buffer(shared.handle)->holder->resource.get();
    EXPECT_THAT(sent, ElementsAre(by_handle, nullptr, own));
    EXPECT_EQ(flushed(), " cb pixel 0 [x,-,x]");
    // The stage's own buffer holds the block's values.
    MappedSubresource mapped;
    // D3D11 leaves the contents undefined after write_discard; the comparison works because the
    // recording backend hands back the memory as last written.
    ASSERT_EQ(immediate().map(own, 0, Map::write_discard, 0, &mapped), s_ok);
    EXPECT_EQ(std::memcmp(mapped.pData, values, 16), 0);
    immediate().unmap(own, 0);
}

TEST_F(D3DBinding, SamplersGoToTheirSlotsInOneCall) {
    SamplerHolder first, second;
    first.state = manager().sampler_state(default_pass_sampler());
    second.state = first.state;
    StageFixture stage(manager());
    stage.samplers.push_back({7, &first});
    // Name 7 goes to slot 2, where the registered sampler is found by name; name 9 finds none and
    // leaves slot 0 empty.
    stage.code.samplers.push_back({7, 2, 0});
    stage.code.samplers.push_back({9, 0, 0}); // no sampler of that name
    stage.make().bind_samplers(state(), ShaderStage::compute);
    // One call runs from slot 0 to the highest slot used, with nulls for the empty ones before it.
    EXPECT_EQ(flushed(), " samplers compute 0 [-,-,x]");
}

} // namespace
} // namespace korvalin::d3d_output_merger_state_test
