// Instanced batching on real pixels, under the validation layer (any message fails): 100 boxes,
// each with its own matrix and colour, drawn one draw a box, then as one instanced run whose
// records the vertex code reads from the instance buffer (the first typed buffer the back end
// binds), on the immediate context and on deferred ones; every image equals the golden one.
// Shaders: shaders/boxes.shader_library.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/draw_batch.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/job_pool.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/sample_shader_library.h"
#include "tests/support/shader_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// Draws a grid of 100 turned, coloured boxes with a chosen shader and compares the result with a
// stored image. BoxScene owns the device, targets, shaders and box geometry; its constructor makes
// them, draw records and dispatches one frame and reads the pixels back, and its destructor
// releases them. Both shaders get the same draws and the same per-box constants, so one golden
// image serves for all runs. The test repeats the instanced run with a job pool and deferred
// contexts, and reads the validation messages once both scenes are gone.
constexpr u32 image_size = 64;
// Boxes along each side of the grid; the projection and the placing both scale with it.
constexpr u32 rows = 10;

// A unit box around the origin as triangles, and the device it is drawn on with the boxes
// shaders in the layer "boxes".
class BoxScene {
public:
    explicit BoxScene(JobDispatcher* jobs)
        : device_(jobs), targets_(image_size, image_size), batch_(default_allocator()) {
        RenderDeviceSettings settings;
        settings.debug = true;
        // A constructor cannot use the ASSERT macros, which return from the function, so failures
        // here are only recorded and the test checks loaded() itself.
        EXPECT_TRUE(device_.initialize(&settings));
        layer_ = test::pixel_test_layer("boxes", 0, layer_sort_explicit);
        PodArray<Layer> layers(default_allocator());
        layers.push_back(layer_);
        configs_.add(id32("instancing"), layers);
        // Built here and not in the initialiser list, because it needs the device initialised and
        // the layer configuration added.
        library_ = std::make_unique<test::SampleShaderLibrary>(
            KORVALIN_GENERATOR_SHADERS "/boxes.shader_library", KORVALIN_GENERATOR_SHADERS,
            configs_, shaders_, device_);

        // No index buffer here: each triangle corner is written out in full, giving 36 vertices,
        // 108 floats and 12 triangles.
        static const u32 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                        {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        for (const auto& face : faces)
            for (u32 corner : {face[0], face[1], face[2], face[0], face[2], face[3]})
                for (u32 axis = 0; axis < 3; ++axis)
                    vertices_.push_back(corner & (1u << axis) ? 0.5f : -0.5f);
        stream_.vertex_count = u32(vertices_.size() / 3);
        stream_.stride = 12;
        stream_.source_kind = stream_source_data;
        stream_.source = vertices_.data();
        declaration_.channels[0] = {0, 2, 0, 0, 0}; // position, three floats
        declaration_.channel_count = 1;
        // Has to come before the batch is filled, which copies the handles of the stream and the
        // declaration into its resource ids.
        targets_.allocate(device_, {&stream_, &declaration_});
        resources_.set(id32("colour"), &targets_.colour);
        batch_.resources.push_back(render_resource_id(stream_.kind, stream_.handle));
        batch_.resources.push_back(render_resource_id(declaration_.kind, declaration_.handle));
        batch_.primitive_count = stream_.vertex_count / 3;
        batch_.vertex_count = stream_.vertex_count;
        batch_.batch_key = 1;
    }

    // The body runs while the members are still alive, so the device can take the releases before
    // it is destroyed.
    ~BoxScene() {
        RenderResourceContext* release = device_.new_resource_context();
        library_->release(*release);
        release->release(&stream_);
        release->release(&declaration_);
        release->release(&targets_.colour);
        release->release(&targets_.depth);
        test::close_context(device_, release);
    }

    bool loaded() const { return library_->loaded(); }

    // The 10 x 10 boxes with the shader, each turned its own way and coloured by its place.
    test::RgbaImage draw(const char* shader_name) {
        ShaderInstanceCache shader(default_allocator());
        EXPECT_TRUE(shaders_.find_shader(id32(shader_name), shader));
        RenderContext context(default_allocator());
        context.set_layer_config(configs_.find(id32("instancing")), &resources_);
        // Must be set before the shader entry is looked up below, as the lookup uses the context's
        // pass slot.
        context.set_pass_slot(shaders_.pass_index(id32("default"), false));
        context.begin_state_block(layer_.sort_key);
        context.set_render_target(0, &targets_.colour, 0);
        context.set_depth_stencil_target(&targets_.depth, 0);
        const RenderViewportRect whole{0, 0, 1, 1, 0, 1};
        context.set_viewports(1, &whole);
        // Clearing on each call lets a scene be drawn repeatedly without traces of the previous
        // shader's image.
        context.clear(clear_colour | clear_depth);
        context.end_state_block();

        ShaderInstanceEntry pass = shader.entry(context.pass_slot());
        EXPECT_TRUE(pass.instance && pass.constants);
        Matrix4x4 projection = Matrix4x4::identity();
        // The grid is 1.2 x 10 = 12 units wide and clip space 2, so the scale is 1/6 and the
        // outermost centres, at 5.4, land at 0.9.
        projection.m[0][0] = projection.m[1][1] = 2.0f / (1.2f * rows);
        // Depth becomes 0.1 z + 0.5. A box's corners lie within 0.7 of its centre, so depths stay
        // between 0.43 and 0.57, inside the 0 to 1 range.
        projection.m[2][2] = 0.1f;
        projection.m[3][2] = 0.5f;
        // The test on pass.instance keeps a failed lookup, which EXPECT only records, from being
        // followed through a null pointer.
        for (u32 i = 0; pass.instance && i < rows * rows; ++i) {
            u8* data = context.submit_draw(batch_, pass, 0, 0, 0.5f);
            EXPECT_NE(data, nullptr);
            if (!data)
                break;
            // The pass's block is copied and pointed at this draw's own data, so each box writes
            // its constants separately.
            ShaderConstantBlock block = *pass.constants;
            block.data = data;
            ObjectShaderContext object;
            object.device = &device_;
            object.block = &block;
            object.world = placed(i);
            object.last_world = object.world;
            object.view = Matrix4x4::identity();
            object.projection = projection;
            pass.instance->bindings.apply(object);
            // Red follows the column and green the row: box 37 is in column 7, row 3, and gets
            // (0.7, 0.3, 0.6, 1).
            const f32 colour[4] = {f32(i % rows) / rows, f32(i / rows) / rows, 0.6f, 1.0f};
            ShaderVariableCursor cursor;
            // The colour is not part of the object context, so its offset in the block is looked
            // up by name and the four floats are copied there.
            cursor.init_in_buffer("object", "colour", block);
            EXPECT_TRUE(cursor.found());
            if (cursor.found())
                std::memcpy(data + cursor.offsets[0], colour, sizeof colour);
        }
        RenderContext* contexts[] = {&context};
        device_.dispatch(1, contexts);
        return read_colour();
    }

private:
    // Box i turned about a tilted axis by its own angle, scaled to 0.8, at its place in the grid.
    static Matrix4x4 placed(u32 i) {
        // 0.37 radians more for each box, so neighbours differ in their turn.
        f32 angle = 0.37f * f32(i);
        f32 c = std::cos(angle), s = std::sin(angle);
        // About z, then about x by a fixed tilt, so that three faces show.
        const f32 t = 0.6f, ct = std::cos(t), st = std::sin(t);
        Matrix4x4 m = Matrix4x4::identity();
        const f32 rz[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
        const f32 rx[3][3] = {{1, 0, 0}, {0, ct, st}, {0, -st, ct}};
        for (u32 r = 0; r < 3; ++r)
            for (u32 k = 0; k < 3; ++k) {
                f32 sum = 0;
                for (u32 j = 0; j < 3; ++j)
                    sum += rz[r][j] * rx[j][k];
                // The product rz * rx turns about z first, as vectors are rows; the 0.8 scales the
                // axes and leaves the position below alone.
                m.m[r][k] = 0.8f * sum;
            }
        // Converting to float before subtracting keeps the left half negative where unsigned
        // values would wrap. Box 37 lands at x = 1.2 x (7 - 4.5) = 3 and y = 1.2 x (3 - 4.5) =
        // -1.8.
        m.m[3][0] = 1.2f * (f32(i % rows) - (rows - 1) / 2.0f);
        m.m[3][1] = 1.2f * (f32(i / rows) - (rows - 1) / 2.0f);
        m.m[3][2] = 0.0f;
        return m;
    }

    test::RgbaImage read_colour() {
        void* read = nullptr;
        device_.read_texture(&targets_.colour, &default_allocator(), &read, false);
        test::RgbaImage image{image_size, image_size, {}};
        // A failed read gives an image with its size set but no pixels.
        if (!read)
            return image;
        image.pixels.assign(static_cast<u8*>(read),
                            static_cast<u8*>(read) + image_size * image_size * 4);
        // The buffer came from the allocator passed to read_texture, so it goes back to the same
        // one after the copy.
        default_allocator().deallocate(read);
        return image;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    D3DRenderDevice device_;
    test::ColourAndDepth targets_;
    Layer layer_;
    LayerConfigs configs_{default_allocator()};
    ShaderManager shaders_{default_allocator()};
    std::unique_ptr<test::SampleShaderLibrary> library_;
    RenderResourceSet resources_{default_allocator()};
    // stream_.source points into this vector, so it must not grow once the constructor has set
    // that.
    std::vector<f32> vertices_;
    RenderVertexStream stream_;
    RenderVertexDeclaration declaration_;
    DrawBatch batch_;
};

TEST(InstancingPixels, HundredBoxesInstancedEqualTheSameDrawnOneByOne) {
    test::D3D11Messages messages;
    {
        test::RenderGlobalsScope globals;
        BoxScene scene(nullptr);
        ASSERT_TRUE(scene.loaded());
        EXPECT_TRUE(test::matches_golden(scene.draw("box"), "instanced_boxes"));
        EXPECT_TRUE(test::matches_golden(scene.draw("box_instanced"), "instanced_boxes"));
    }
    {
        // Cut into batches on deferred contexts, each flushing its part of the run.
        test::JobPool pool(4);
        // Set before the scene is built, so that its device is created with the setting in place.
        // The pool and these globals also outlive the scene.
        test::RenderGlobalsScope globals("", "use_deferred_contexts = true");
        BoxScene scene(&pool.jobs);
        ASSERT_TRUE(scene.loaded());
        EXPECT_TRUE(test::matches_golden(scene.draw("box_instanced"), "instanced_boxes"));
    }
    // Both scenes have been destroyed by now, so messages from their releases and the end of their
    // devices are included.
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin
