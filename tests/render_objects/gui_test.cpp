// Guis of a world: primitives become vertices on the render side in the batches of their layer
// and material, placed under their ids by the game side; materials are the gui's own clones
// found by name, settings follow Gui::move, and the Gui script functions hand out ids and refuse
// what is no live gui.
#include "render_objects/font_resource.h"
#include "render_objects/gui_script.h"
#include "render_objects/gui_world.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/text_layout.h"
#include "render_objects/video_player.h"
#include "render_objects/video_player_script.h"
#include "renderer/render_interface.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/render_gui.h"
#include "script/lua_environment.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/job_pool.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/font_writer.h"
#include "tools/data_writer/material_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalin::test {
namespace {

// Drives the guis of a test world and checks what arrives on the render side. A test changes a
// Gui, directly or through a Lua script, and kit.apply() then carries the changes to the gui's
// twin in the render world. The game side knows a primitive by its id, as a batch and a span in
// it; the twin holds that batch's vertices as bytes, and the held helpers join the two. A check of
// the twin therefore needs an apply after the change. An immediate gui forgets its places at that
// apply, so its spans have to be read before it.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResourceManager& manager = kit.resources.manager();
        ResourceType* fonts = manager.add_type(IdHash64("font").id);
        // The type gets its load and unload functions before a font is added under it.
        fonts->load = load_font_resource;
        fonts->unload = unload_font_resource;
        // This font has a glyph for "a" alone, which makes "b" and the smiley the missing ones in
        // the tests below. It states no line_height either.
        kit.resources.add("font", "fonts/test",
                          data_writer::write_font("font_size 10\nbase_line 8\n"
                                                  "glyph 97 0 0 4 6 0 2 5\n",
                                                  ""));
        // One resource with two materials, so a gui made from it has two clones to find by name.
        kit.add_material("gui/skin", "material panel shader=gui\nmaterial glyphs shader=gui\n");
        register_math_tables(lua);
        lua.register_table("Gui");
        // The script functions keep working with this host, so it has to live as long as scripts
        // run.
        register_gui_script_api(lua, &host);
        register_color_script_api(lua);
        register_gui_globals(lua);
        register_video_player_script_api(lua);
    }

    // Without materials the array stays empty, and the gui draws in batches that have none. screen
    // is 1 for a screen gui and 0 for one placed in the world. The gui world owns the result;
    // destroy_gui ends it.
    Gui* make_gui(bool with_materials = true, u8 screen = 1) {
        GuiSettings settings;
        settings.screen = screen;
        Array<void*> materials(default_allocator());
        if (with_materials)
            materials.push_back(
                kit.resources.manager().get(IdHash64("material").id, IdHash64("gui/skin").id));
        return kit.world->services().gui_world->create_gui(settings, materials);
    }
    RenderGui& twin(const Gui* gui) {
        // The handle in the gui's link names its render object, and the cast holds because that
        // object is a RenderGui.
        RenderObject* object = kit.render.world.object_for_handle(gui->link.handle);
        EXPECT_NE(object, nullptr);
        return *static_cast<RenderGui*>(object);
    }
    // The twin's batch of the primitive's layer and material; null when the gui holds no such
    // primitive or the twin no such batch.
    const GuiBatch* held_batch(const Gui* gui, u32 id) {
        // A place exists while the gui holds the primitive: it gives the index of a batch and of a
        // span within it. A destroyed or never drawn id has none.
        const GuiPlace* place = gui->place(id);
        if (!place)
            return nullptr;
        // The game side names a material by the gui's clone and the twin by a render object, so
        // the clone's handle is turned into that object before the two are compared. A layout
        // without a material has to match a batch whose material is null.
        const GuiBatchLayout& layout = *gui->batches()[place->batch];
        RenderObject* material =
            layout.material ? kit.render.world.object_for_handle(layout.material->link.handle)
                            : nullptr;
        for (const GuiBatch* batch : twin(gui).batches()) {
            if (batch->layer == layout.layer && batch->material == material)
                return batch;
        }
        return nullptr;
    }
    // The vertices the render side holds for the primitive; none when it holds none.
    std::vector<GuiVertex> held(const Gui* gui, u32 id) {
        const GuiBatch* batch = held_batch(gui, id);
        if (!batch)
            return {};
        const GuiPlace* place = gui->place(id);
        // first and count are in vertices, while the twin's store is in bytes. count is what the
        // primitive uses at present and can be less than the room reserved for it.
        const GuiSpan& span = gui->batches()[place->batch]->spans[place->span];
        std::vector<GuiVertex> out(span.count);
        // The twin's store can be shorter than the span asks for; the answer is then empty instead
        // of a read past its end.
        if (u64(span.first + span.count) * sizeof(GuiVertex) > batch->vertices.size())
            return {};
        std::memcpy(out.data(), batch->vertices.data() + u64(span.first) * sizeof(GuiVertex),
                    span.count * sizeof(GuiVertex));
        return out;
    }
    // Gives an empty string when the script ran through, otherwise the error text, which the
    // refusal checks search.
    std::string run(const std::string& source) { return run_lua(lua, source); }

    // Gui.resolution's view of the program: a 640 x 480 back buffer, a 320 x 200 viewport target.
    struct Host final : GuiScriptHost {
        // viewport is a Lua stack index, with 0 for no argument. A value there that is not light
        // userdata gives false, which Gui.resolution turns into an error.
        bool output_size(lua_State* L, i32 viewport, i32, u32& width, u32& height) const override {
            if (viewport && lua_type(L, viewport) != LUA_TLIGHTUSERDATA)
                return false;
            width = viewport ? 320 : 640;
            height = viewport ? 200 : 480;
            return true;
        }
        f32 screen_aspect() const override { return aspect; }
        // At -1 the back buffer's size is reported as it is; a positive aspect replaces the width.
        f32 aspect = -1.0f;
    } host;
    WorldKit kit;
    // Declared last and so destroyed first: the Lua state goes while the host and the world its
    // values point to still exist.
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(GuiTest, ARectangleIsSixVerticesReplacedAndRemovedUnderItsId) {
    Gui* gui = make_gui(false);
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(gui->settings.materials, nullptr);
    // In order: x, y, depth, width, height, layer, colour. The corners are (10, 20) and (10 + 30,
    // 20 + 40) = (40, 60).
    GuiRect rect{10.0f, 20.0f, 0.5f, 30.0f, 40.0f, 3, 0x80FF0000u};
    gui->rect(0, rect);
    kit.apply();
    std::vector<GuiVertex> v = held(gui, 0);
    ASSERT_EQ(v.size(), 6u);
    // Two triangles that share the edge from (40, 20) to (10, 60). Vertex 0 is the near corner and
    // vertex 5 the one opposite, which is why later tests read just those two to learn a place and
    // a size.
    const f32 corners[6][2] = {{10, 20}, {40, 20}, {10, 60}, {10, 60}, {40, 20}, {40, 60}};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i].position[0], corners[i][0]) << i;
        EXPECT_EQ(v[i].position[1], 0.5f) << i;
        EXPECT_EQ(v[i].position[2], corners[i][1]) << i;
        EXPECT_EQ(v[i].normal[1], -1.0f);
        EXPECT_EQ(v[i].colour, 0x80FF0000u);
        EXPECT_EQ(v[i].uv[0] + v[i].uv[1], 0.0f);
    }
    EXPECT_EQ(held_batch(gui, 0)->layer, 3);

    // Drawing again under an id replaces the primitive and adds none. Vertex 1 is the right end of
    // the lower edge, so it lands on 0 + 30 = 30.
    rect.x = 0.0f;
    gui->rect(0, rect);
    kit.apply();
    EXPECT_EQ(held(gui, 0)[1].position[0], 30.0f) << "updated under the same id";
    gui->destroy_item(0);
    kit.apply();
    EXPECT_TRUE(held(gui, 0).empty());
}

TEST_F(GuiTest, MaterialsAreTheGuisClonesFoundByName) {
    Gui* gui = make_gui();
    ASSERT_NE(gui->materials(), nullptr);
    Material* panel = gui->material(IdHash32("panel").id);
    Material* glyphs = gui->material(IdHash32("glyphs").id);
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(glyphs, nullptr);
    auto* skin = static_cast<const MaterialManager*>(
        kit.resources.manager().get(IdHash64("material").id, IdHash64("gui/skin").id));
    EXPECT_EQ(gui->material(IdHash32("gui/skin").id), gui->material(skin->materials()[0].name))
        << "the resource's recorded name finds its first material";
    EXPECT_EQ(gui->material(IdHash32("gui/none").id), nullptr);
    // The highest 32-bit name: a lookup that ends behind the last entry has to give null too.
    EXPECT_EQ(gui->material(0xFFFFFFFFu), nullptr) << "past every name";
    // A clone needs a render object of its own, since the twin's batches refer to materials
    // through it.
    EXPECT_NE(panel->link.handle, 0xFFFFFFFFu) << "registered with the render world";

    GuiBitmap bitmap;
    bitmap.material = IdHash32("panel").id;
    gui->bitmap(0, bitmap);
    GuiTriangle plain;
    gui->triangle(1, plain);
    // A name the gui does not know does not refuse the bitmap: it is placed all the same, in a
    // batch without a material.
    GuiBitmap unknown;
    unknown.material = IdHash32("gui/none").id;
    gui->bitmap(2, unknown);
    kit.apply();
    EXPECT_EQ(held_batch(gui, 0)->material,
              kit.render.world.object_for_handle(panel->link.handle));
    EXPECT_EQ(held_batch(gui, 1)->material, nullptr);
    EXPECT_EQ(held_batch(gui, 2)->material, nullptr) << "a name the table lacks: none";
    std::vector<GuiVertex> v = held(gui, 0);
    // Vertex 0 is bottom left and vertex 5 top right. v grows downwards in the texture, so the
    // bottom edge takes the second corner's v of 1 and the right edge its u of 1.
    EXPECT_EQ(v[0].uv[1], 1.0f) << "uv1 on the bottom";
    EXPECT_EQ(v[5].uv[0], 1.0f);
}

TEST_F(GuiTest, ThreeDimensionalPrimitivesAreTransformedWithTheirNormals) {
    Gui* gui = make_gui(false, 0);
    // A quarter turn about z, then a move by (1, 2, 3): x goes to y, y to -x.
    Matrix4x4 m = Matrix4x4::identity();
    // The rows are where the axes go: row 0 sends x to y, row 1 sends y to -x, and row 3 is the
    // move.
    m.m[0][0] = 0, m.m[0][1] = 1, m.m[1][0] = -1, m.m[1][1] = 0;
    m.m[3][0] = 1, m.m[3][1] = 2, m.m[3][2] = 3;
    GuiRect rect{2.0f, 0.0f, 0.0f, 4.0f, 4.0f, 0, 0xFFFFFFFFu};
    gui->rect_3d(0, rect, m);
    kit.apply();
    std::vector<GuiVertex> v = held(gui, 0);
    ASSERT_EQ(v.size(), 6u);
    // Vertex 0 starts as (2, 0, 0). Two of row 0 make (0, 2, 0), and the move makes it (1, 4, 3).
    // The normal takes row 1 times -1, which is (1, 0, 0), and leaves the move out.
    EXPECT_FLOAT_EQ(v[0].position[0], 1.0f);
    EXPECT_FLOAT_EQ(v[0].position[1], 4.0f);
    EXPECT_FLOAT_EQ(v[0].position[2], 3.0f);
    EXPECT_FLOAT_EQ(v[0].normal[0], 1.0f) << "(0, -1, 0) turned, not moved";
    EXPECT_FLOAT_EQ(v[0].normal[1], 0.0f);
    EXPECT_FLOAT_EQ(v[0].normal[2], 0.0f);
}

TEST_F(GuiTest, MovePostsTheSettingsAndTextIsSixVerticesPerCodePoint) {
    Gui* gui = make_gui();
    // Passing the gui's own transform back leaves it as it was, so just x and y change.
    gui->move(gui->settings.transform, 10.0f, 20.0f);
    GuiText text;
    // Four bytes but two code points, so 2 x 6 = 12 vertices. The second has no glyph in this font
    // and takes a quad all the same.
    text.text = "a\xE2\x98\xBA";
    text.font = IdHash64("fonts/test").id;
    text.size = 10.0f;
    text.material = IdHash32("glyphs").id;
    gui->text(0, text);
    // The empty text is still a valid call under id 1; it just brings no vertices.
    text.text = "";
    gui->text(1, text);
    kit.apply();
    EXPECT_EQ(twin(gui).settings.x, 10.0f);
    EXPECT_EQ(twin(gui).settings.y, 20.0f);
    EXPECT_EQ(twin(gui).settings.scale_x, 1.0f);
    EXPECT_EQ(held(gui, 0).size(), 12u);
    EXPECT_TRUE(held(gui, 1).empty()) << "an empty text posts no vertices";
    // Where the glyph list gives no line_height, the height comes out as the font's size of 10,
    // here doubled by drawing at 20.
    EXPECT_FLOAT_EQ(gui->line_height(IdHash64("fonts/test").id, 20.0f), 20.0f);
    text.text = "a";
    EXPECT_TRUE(gui->has_all_glyphs("a", text.font));
    EXPECT_FALSE(gui->has_all_glyphs("ab", text.font));
    EXPECT_FLOAT_EQ(gui->text_extents(text).pen_x, 5.0f);
}

// The stream bytes of one batch message with count vertices.
constexpr u32 batch_message(u32 count) {
    // A message is a record header, a batch head and one run of vertices. Tests compare the posted
    // bytes with this exactly, so a second message or a wider run would show.
    return u32(sizeof(CommandRecordHeader) + sizeof(GuiBatchHead) + count * sizeof(GuiVertex));
}

TEST_F(GuiTest, AGuiPostsWhatChangedAndItsTwinMirrorsItsBatches) {
    GuiSettings settings;
    settings.screen = 1;
    Array<void*> none(default_allocator());
    // The same frames run for a retained gui, 0, and an immediate one, 1. They share the
    // expectations except where a primitive outgrows its room and where a frame draws nothing.
    for (u8 immediate : {0, 1}) {
        SCOPED_TRACE(int(immediate));
        settings.immediate = immediate;
        Gui* gui = kit.world->services().gui_world->create_gui(settings, none);
        GuiText text;
        text.font = IdHash64("fonts/test").id;
        text.size = 10.0f;
        text.rect.layer = 0;
        // Two rectangles about a text in one batch, then the twin holds what the gui holds.
        auto draw = [&](const char* line, u32 colour) {
            // A retained gui draws under ids 0, 1 and 2 each time, an immediate one under three
            // new ids each frame. next_id is moved on by hand because these calls take an id and
            // hand none out, so an immediate frame's first id is next_id - 3 afterwards.
            u32 id = immediate ? gui->next_id : 0;
            gui->rect(id, GuiRect{0.0f, 0.0f, 0.0f, 10.0f, 10.0f, 0, colour});
            text.text = line;
            gui->text(id + 1, text);
            gui->rect(id + 2, GuiRect{20.0f, 0.0f, 0.0f, 10.0f, 10.0f, 0, 0xFF00FF00u});
            gui->next_id = id + 3;
        };
        // Applies the frame: whether the twin's batch holds what the gui's does.
        auto mirrored = [&] {
            // Applies first and then compares the whole store byte by byte, with reserved room and
            // holes included, so a range changed here but never posted would fail. Batch 0 is the
            // only one because the three primitives share a layer and have no material.
            kit.apply();
            const GuiBatchLayout& layout = *gui->batches()[0];
            const GuiBatch& batch = *twin(gui).batches()[0];
            return batch.vertices.size() == layout.vertices.size() * sizeof(GuiVertex) &&
                   std::memcmp(batch.vertices.data(), layout.vertices.data(),
                               batch.vertices.size()) == 0;
        };
        draw("aaaa", 0xFFFF0000u);
        EXPECT_TRUE(mirrored());
        // The first rectangle takes 6 vertices from 0, the text 4 x 6 = 24 from 6 and the second
        // rectangle follows at 30, 36 in all.
        const u32 places[3] = {0, 6, 30};
        u32 base = 0, version = twin(gui).batches()[0]->version;

        // The same again posts nothing and leaves the twin's batch alone.
        draw("aaaa", 0xFFFF0000u);
        EXPECT_TRUE(mirrored());
        EXPECT_EQ(kit.render.update_bytes, 0u);
        EXPECT_EQ(twin(gui).batches()[0]->version, version);

        // Places are the gui's until it flushes (an immediate gui's for its frame).
        auto span_of = [&](u32 id) {
            // Gives the span by value, so it can be read after the apply that forgets the place.
            // An id without a place gives an empty span.
            const GuiPlace* place = gui->place(id);
            return place ? gui->batches()[place->batch]->spans[place->span] : GuiSpan{};
        };
        auto twin_colour = [&](u32 vertex) {
            GuiVertex v;
            std::memcpy(&v, twin(gui).batches()[0]->vertices.data() + vertex * sizeof v, sizeof v);
            return v.colour;
        };

        // A shorter text, then one as long as its reservation: its own range only, in place.
        for (const char* line : {"aa", "aaaa"}) {
            // "aa" uses 12 vertices but keeps the 24 reserved for "aaaa", so the rectangle behind
            // it need not move.
            draw(line, 0xFFFF0000u);
            base = immediate ? gui->next_id - 3 : 0;
            // These spans are read before mirrored(), whose apply makes an immediate gui drop its
            // places.
            for (u32 i = 0; i < 3; ++i)
                EXPECT_EQ(span_of(base + i).first, places[i]) << line << " " << i;
            EXPECT_EQ(span_of(base + 1).count, std::strlen(line) * 6) << line;
            EXPECT_TRUE(mirrored()) << line;
            // Both lines post the reserved 24 vertices, not the number in use, so the half that
            // "aa" no longer uses is brought up to date in the twin as well.
            EXPECT_EQ(kit.render.update_bytes, batch_message(24)) << line;
        }

        // A change of colour is the rectangle's six vertices.
        draw("aaaa", 0xFF0000FFu);
        EXPECT_TRUE(mirrored());
        EXPECT_EQ(kit.render.update_bytes, batch_message(6));
        EXPECT_EQ(twin_colour(0), 0xFF0000FFu);

        // Outgrown, the text's reservation doubles: a retained text leaves a hole and moves to
        // the batch's end, the rectangles stay; in an immediate gui the places from the text on
        // are laid out again, in the frame's order.
        draw("aaaaaa", 0xFF0000FFu);
        base = immediate ? gui->next_id - 3 : 0;
        // Six glyphs need 36 vertices and the room was 24, so it doubles to 48. Retained, the text
        // moves to the old end at 36 and leaves 6 to 30 as a hole. Immediate, it stays at 6 and
        // the rectangle behind it moves to 6 + 48 = 54.
        GuiSpan text_span = span_of(base + 1), after = span_of(base + 2);
        EXPECT_EQ(span_of(base).first, 0u);
        EXPECT_EQ(text_span.count, 36u);
        EXPECT_EQ(text_span.capacity, 48u);
        EXPECT_EQ(text_span.first, immediate ? 6u : 36u);
        EXPECT_EQ(after.first, immediate ? 54u : 30u);
        EXPECT_TRUE(mirrored());
        EXPECT_EQ(twin_colour(after.first), 0xFF00FF00u);
        // 36 + 48 = 84 with the hole still in the batch, against 6 + 48 + 6 = 60 when laid out
        // again.
        EXPECT_EQ(twin(gui).batches()[0]->draw.vertex_count, immediate ? 60u : 84u);

        // Retained primitives stay until destroyed; an immediate gui forgets what a frame does
        // not draw.
        if (immediate) {
            // The apply inside mirrored() ended the frame, and its places with it. The next apply
            // follows a frame without drawing and empties the batch, though the batch itself
            // stays.
            EXPECT_EQ(gui->place(base), nullptr);
            kit.apply();
            EXPECT_EQ(twin(gui).batches()[0]->draw.vertex_count, 0u);
        } else {
            // Removing the text leaves the second rectangle at 30: a batch this small keeps its
            // holes, unlike the large one in the next test.
            gui->destroy_item(1);
            EXPECT_TRUE(mirrored());
            EXPECT_TRUE(held(gui, 1).empty());
            EXPECT_EQ(span_of(2).first, 30u);
            EXPECT_EQ(held(gui, 2)[0].colour, 0xFF00FF00u);
        }
        kit.world->services().gui_world->destroy_gui(gui);
        kit.apply();
    }
}

TEST_F(GuiTest, ARetainedBatchMostlyOfHolesClosesThemAndKeepsItsPrimitivesInOrder) {
    Gui* gui = make_gui(false);
    const u32 count = 2000;
    // The colour's low bits carry the index, so a rectangle can be recognised after it has been
    // moved.
    for (u32 i = 0; i < count; ++i)
        gui->rect(i, GuiRect{f32(i), 0.0f, 0.0f, 1.0f, 1.0f, 0, 0xFF000000u | i});
    kit.apply();
    for (u32 i = 0; i < count; ++i) {
        // Keeps every fourth rectangle, 500 of 2000, so 9000 of the 12000 vertices become holes.
        if (i % 4 != 0)
            gui->destroy_item(i);
    }
    kit.apply();
    const GuiBatchLayout& layout = *gui->batches()[0];
    // The limit is half of 12000, which is 6000, and the survivors need 500 x 6 = 3000. The exact
    // size is left open.
    EXPECT_LT(layout.vertices.size(), count * 6 / 2) << "holes closed";
    EXPECT_EQ(twin(gui).batches()[0]->draw.vertex_count, layout.vertices.size());
    u32 last = 0;
    for (u32 i = 0; i < count; i += 4) {
        std::vector<GuiVertex> v = held(gui, i);
        ASSERT_EQ(v.size(), 6u) << i;
        EXPECT_EQ(v[0].colour, 0xFF000000u | i) << i;
        // Closing holes moves the vertices, so the place has to lead to the new span. The first
        // rectangle is exempt from the order check because last starts at 0, where that rectangle
        // may lie itself.
        u32 first = layout.spans[gui->place(i)->span].first;
        EXPECT_TRUE(i == 0 || first > last) << "in the order they were drawn: " << i;
        last = first;
    }
}

TEST_F(GuiTest, ADestroyedGuiLeavesNoRenderObjectBehind) {
    Gui* gui = make_gui();
    kit.apply();
    // The handles are copied while the gui lives, because neither it nor its clones may be read
    // after destroy_gui. The apply before this makes the three render objects exist, so their
    // absence later means something.
    u32 handles[3] = {gui->link.handle, gui->material(IdHash32("panel").id)->link.handle,
                      gui->material(IdHash32("glyphs").id)->link.handle};
    for (u32 handle : handles)
        EXPECT_NE(kit.render.world.object_for_handle(handle), nullptr);
    kit.world->services().gui_world->destroy_gui(gui);
    kit.apply();
    for (u32 handle : handles)
        EXPECT_EQ(kit.render.world.object_for_handle(handle), nullptr);
    EXPECT_TRUE(kit.world->services().gui_world->guis().empty());
    EXPECT_TRUE(kit.render.world.guis().empty());
}

TEST_F(GuiTest, ScriptsDrawRectanglesAndTextAndAreRefusedForADestroyedGui) {
    Gui* gui = make_gui();
    // Puts the gui on the Lua stack as a script value, which the next line names "gui" for the
    // scripts.
    push_script_record(lua.state(), gui);
    lua_setglobal(lua.state(), "gui");
    // Rectangles and texts draw ids from one counter, so the text gets 2. The third number of the
    // Vector3 is the layer.
    ASSERT_EQ(
        run("first = Gui.rect(gui, Vector3(10, 20, 3))\n"
            "second = Gui.rect(gui, Vector3(0, 0, 1), Quaternion.from_elements(300, 255, 0, 0))\n"
            "third = Gui.text(gui, 'aa', 'fonts/test', 10, 'glyphs', Vector3(5, 5, 0), "
            "'letter_spacing', 2)\n"
            "assert(first == 0 and second == 1 and third == 2)"),
        "");
    kit.apply();
    std::vector<GuiVertex> white = held(gui, 0), red = held(gui, 1), text = held(gui, 2);
    ASSERT_EQ(white.size(), 6u);
    EXPECT_EQ(white[5].position[0], 110.0f) << "100 x 100 by default";
    EXPECT_EQ(white[5].position[2], 120.0f);
    EXPECT_EQ(white[0].colour, 0xFFFFFFFFu);
    EXPECT_EQ(held_batch(gui, 0)->layer, 3);
    // The four elements are alpha, red, green and blue. 300 is 0x12C, and its low byte 0x2C
    // becomes the alpha.
    EXPECT_EQ(red[0].colour, 0x2CFF0000u) << "300 keeps its low 8 bits";
    EXPECT_EQ(red[5].position[0], 100.0f) << "the size stays 100 x 100";
    ASSERT_EQ(text.size(), 12u);
    EXPECT_FLOAT_EQ(text[6].position[0] - text[0].position[0], 7.0f) << "advance 5, spacing 2";

    // The global "gui" still holds the old value once the gui is gone. The call has to notice
    // this, before any apply, and name itself in the error.
    kit.world->services().gui_world->destroy_gui(gui);
    std::string refused = run("Gui.rect(gui, Vector3(0, 0, 0))");
    EXPECT_NE(refused.find("Gui.rect: argument 1 must be a live gui"), std::string::npos)
        << refused;
    EXPECT_NE(run("Gui.text(gui, 1)").find("Gui.text"), std::string::npos);
}

// A player that shows three plane textures of its own.
class PlanePlayer final : public VideoPlayer {
public:
    PlanePlayer()
        : planes{TextureResource(default_allocator()), TextureResource(default_allocator()),
                 TextureResource(default_allocator())} {}
    void update(f32, RenderInterface*) override {}
    void set_playback_speed(f32) override {}
    void set_loop(bool) override {}
    u32 number_of_frames() override { return 1; }
    u32 current_frame() override { return 1; }
    u32 times_looped() override { return 0; }
    bool has_audio() override { return false; }
    RenderResource* frame_texture(i32 plane) override {
        // Planes 1 and 2 have their own texture and other numbers give plane 0, so the index stays
        // inside the array. The test compares material slots with these addresses.
        return &planes[plane == 1 || plane == 2 ? plane : 0];
    }
    i32 frame_format() override { return 1; }
    u32 trigger_sound_event(OrvellaWorld*, u32, u32) override { return 0xFFFFFFFFu; }
    TextureResource planes[3];
};

TEST_F(GuiTest, ScriptsDrawEveryKindUnderIdsTheyUpdateAndDestroy) {
    Gui* gui = make_gui();
    push_script_record(lua.state(), gui);
    lua_setglobal(lua.state(), "gui");
    PlanePlayer player;
    // The check given with the kind accepts any pointer, as this player belongs to no world. A gui
    // passed as the player is still refused further down, because its kind is another.
    register_script_object_kind(
        lua, "VideoPlayer", [](const void*, const void*) { return true; }, nullptr);
    push_script_object(lua.state(), "VideoPlayer", &player);
    lua_setglobal(lua.state(), "player");
    // The calls sit in one table, so the id of each is its position from 0: held(gui, 3) is the
    // rect_3d, held(gui, 7) the video. The last three calls act on ids already given: 2 gets a new
    // place, 4 is destroyed and 9 grows from one glyph to two.
    ASSERT_EQ(
        run("local m = Matrix4x4.from_translation(Vector3(0, 0, 7))\n"
            "ids = {\n"
            "  Gui.triangle(gui, Vector3(10, 0, 20), Vector3(30, 0, 20), Vector3(10, 0, 40), 2),\n"
            "  Gui.triangle(gui, Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 0, 1), 2,\n"
            "               Color(255, 0, 0), 'panel', Vector2(0.5, 0), Vector2(1, 0), Vector2(0, "
            "1)),\n"
            "  Gui.rect(gui, Vector3(1, 2, 0), Vector2(3, 4)),\n"
            "  Gui.rect_3d(gui, m, Vector3(1, 2, 0.5), 5, Vector2(3, 4), Color(9, 9, 9)),\n"
            "  Gui.bitmap(gui, 'panel', Vector3(0, 0, 1)),\n"
            "  Gui.bitmap_uv(gui, 'panel', Vector2(0.25, 0.5), Vector2(0.75, 1), Vector3(0, 0, "
            "1)),\n"
            "  Gui.bitmap_3d_uv(gui, 'panel', Vector2(0.25, 0), Vector2(1, 1), m, Vector3(0, 0, "
            "0), 1),\n"
            "  Gui.video(gui, 'panel', player, Vector3(0, 0, 4)),\n"
            "  Gui.video_3d(gui, 'glyphs', m, Vector3(0, 0, 0), 4),\n"
            "  Gui.text_3d(gui, 'a', 'fonts/test', 10, 'glyphs', m, Vector3(0, 0, 0), 6),\n"
            "}\n"
            "for i, id in ipairs(ids) do assert(id == i - 1, 'id ' .. i) end\n"
            "Gui.update_rect(gui, 2, Vector3(50, 60, 3))\n"
            "Gui.destroy_bitmap(gui, 4)\n"
            "Gui.update_text_3d(gui, 9, 'aa', 'fonts/test', 10, 'glyphs', m, Vector3(0, 0, 0), 6,\n"
            "                   'letter_spacing', 1)\n"),
        "");
    kit.apply();
    std::vector<GuiVertex> plain = held(gui, 0), mapped = held(gui, 1);
    // Triangle corners are given as x, depth, y with the layer as an argument of its own, whereas
    // Gui.rect takes x, y, layer.
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].position[0], 10.0f) << "corners in vertex order: x, depth, y";
    EXPECT_EQ(plain[0].position[2], 20.0f);
    for (const GuiVertex& v : plain)
        EXPECT_EQ(v.uv[0] + v.uv[1], 0.0f) << "no coordinates: (0, 0) at each corner";
    EXPECT_EQ(held_batch(gui, 0)->layer, 2);
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(mapped[0].uv[0], 0.5f);
    EXPECT_EQ(mapped[2].uv[1], 1.0f);
    EXPECT_EQ(mapped[0].colour, 0xFFFF0000u);
    EXPECT_NE(held_batch(gui, 1)->material, nullptr);

    std::vector<GuiVertex> moved = held(gui, 2);
    ASSERT_EQ(moved.size(), 6u);
    // The update gives a place and no size, and the old 3 x 4 is not kept: the default 100 x 100
    // applies and the far corner is at 60 + 100 = 160. Its layer 3 also takes the rectangle out of
    // the batch of layer 0, under the same id.
    EXPECT_EQ(moved[0].position[0], 50.0f) << "updated in place";
    EXPECT_EQ(moved[5].position[2], 160.0f) << "the update's own default size";
    EXPECT_EQ(held_batch(gui, 2)->layer, 3);

    std::vector<GuiVertex> placed = held(gui, 3);
    ASSERT_EQ(placed.size(), 6u);
    // The 3D call has its layer as a separate argument, so the Vector3's third number, 0.5, is the
    // depth.
    EXPECT_FLOAT_EQ(placed[0].position[1], 0.5f);
    EXPECT_FLOAT_EQ(placed[0].position[2], 9.0f) << "y 2 moved up 7 by the transform";
    EXPECT_EQ(placed[0].colour, 0xFF090909u) << "Color of three numbers is opaque";
    EXPECT_EQ(held_batch(gui, 3)->layer, 5);

    EXPECT_TRUE(held(gui, 4).empty()) << "destroyed";
    // Vertex 2 is the top left corner, which takes the first coordinate pair whole, (0.25, 0.5).
    EXPECT_EQ(held(gui, 5)[2].uv[0], 0.25f);
    EXPECT_EQ(held(gui, 5)[2].uv[1], 0.5f);
    EXPECT_EQ(held(gui, 6).size(), 6u);
    // Gui.video puts the player's three planes into slots of the gui's own clone, so whatever else
    // draws with "panel" in this gui finds them there too.
    Material* panel = gui->material(IdHash32("panel").id);
    for (u32 slot = 0; slot < 3; ++slot) {
        const char* names[3] = {"diffuse_map", "normal_map", "material_map"};
        EXPECT_EQ(panel->texture(IdHash32(names[slot]).id), &player.planes[slot]) << names[slot];
    }
    EXPECT_EQ(held(gui, 7).size(), 6u);
    EXPECT_EQ(held(gui, 8).size(), 6u) << "a 3D video quad draws with what its material holds";
    // video_3d was given no player, so the slots of "glyphs" stay as they were, here empty.
    EXPECT_EQ(gui->material(IdHash32("glyphs").id)->texture(IdHash32("diffuse_map").id), nullptr);
    EXPECT_EQ(held(gui, 9).size(), 12u);
    EXPECT_EQ(gui->next_id, 10u) << "updates take no id";

    // A negative id, an id that is no number and an object of the wrong kind.
    for (const char* wrong :
         {"Gui.update_rect(gui, -1, Vector3(0, 0, 0))", "Gui.destroy_text(gui, 'x')",
          "Gui.video(gui, 'panel', gui, Vector3(0, 0, 0))"}) {
        std::string error = run(wrong);
        // Skips "Gui." and looks for the next five characters, such as "updat", so the error has
        // to name the function called.
        EXPECT_NE(error.find(wrong + 4, 0, 5), std::string::npos) << wrong << ": " << error;
    }
    EXPECT_EQ(gui->next_id, 10u) << "a refused call takes no id";
}

TEST_F(GuiTest, ScriptValuesMeasuresAndSettings) {
    Gui* gui = make_gui();
    push_script_record(lua.state(), gui);
    lua_setglobal(lua.state(), "gui");
    // Each script runs in the same Lua state, and a failed assert comes back as the text run
    // returns. In the first rotation gui y lands on z, so (1, 0, 2) placed at (5, 5) gives x = 6
    // and z = 7. The pen after "aa" with spacing 1 is at 2 x (5 + 1) = 12.
    struct Case {
        const char* script; // asserts what it checks
    } cases[] = {
        {"local v = Vector2(3, 4); assert(v.x == 3 and v.y == 4 and v.z == 0)"},
        {"local v = Vector2(3, 4, 5); assert(v.x == 3 and v.y == 4 and v.z == 5)"},
        {"local m = Rotation2D(Vector3(5, 5, 0), 0)\n"
         "local p = Matrix4x4.transform(m, Vector3(1, 0, 2))\n"
         "assert(p.x == 6 and p.y == 0 and p.z == 7, tostring(p))"},
        // A quarter turn about the pivot (0, 0) takes gui x to -y.
        {"local m = Rotation2D(Vector3(0, 0, 0), math.pi / 2, Vector3(0, 0, 0))\n"
         "local p = Matrix4x4.transform(m, Vector3(1, 0, 0))\n"
         "assert(math.abs(p.x) < 1e-6 and math.abs(p.z + 1) < 1e-6, tostring(p))"},
        // Moved by (10, 0), then turned half about the pivot (0, 0): (1, 0) lands on (-11, 0).
        {"local m = Rotation2D(Vector3(10, 0, 0), math.pi, Vector3(0, 0, 0))\n"
         "local p = Matrix4x4.transform(m, Vector3(1, 0, 0))\n"
         "assert(math.abs(p.x + 11) < 1e-5 and math.abs(p.z) < 1e-5, tostring(p))"},
        {"local lo, hi, pen, h = Gui.text_extents(gui, '', 'fonts/test', 10)\n"
         "assert(lo.x == 0 and lo.y == 0 and hi.x == 0 and pen.x == 0 and pen.z == 0 and h == 10)"},
        {"local lo, hi, pen = Gui.text_extents(gui, 'aa', 'fonts/test', 10, 'letter_spacing', 1)\n"
         "assert(pen.x == 12 and pen.z == pen.y, tostring(pen))"},
        {"assert(Gui.line_height(gui, 'fonts/test', 20) == 20)"},
        {"assert(Gui.has_all_glyphs(gui, 'aa', 'fonts/test') and "
         "not Gui.has_all_glyphs(gui, 'b', 'fonts/test'))"},
        {"local lines, soft = Gui.word_wrap(gui, 'aa aa', 'fonts/test', 10, 12, ' ', '', '\\n')\n"
         "assert(#lines == 2 and lines[1] == 'aa ' and lines[2] == 'aa', table.concat(lines, "
         "'|'))\n"
         "assert(soft[1] == true and soft[2] == false)"},
        {"assert(Gui.material(gui, 'absent') == nil and Gui.material(gui, 'panel') ~= nil)"},
        {"assert(Gui.MAX_LAYERS == 4096 and Gui.has_video_player() == 'BINK')"},
        {"local w, h = Gui.resolution(); assert(w == 640 and h == 480)"},
        {"local w, h = Gui.resolution(gui); assert(w == 320 and h == 200)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.script), "") << c.script;
    // The height stays at 480 and the width becomes 480 x 2 = 960.
    host.aspect = 2.0f;
    EXPECT_EQ(run("local w, h = Gui.resolution(); assert(w == 960 and h == 480, w)"), "");
    // A number is not light userdata, so the host's output_size gives false and the call fails
    // with its name in the error.
    EXPECT_NE(run("Gui.resolution(1)").find("Gui.resolution"), std::string::npos);

    // Gui.move takes x and y, a transform, or a transform with x and y; what a call leaves out
    // keeps its value. The three calls build on each other, so the 4 set by the second is what the
    // third puts back to 0.
    ASSERT_EQ(run("Gui.move(gui, 10, 20)"), "");
    kit.apply();
    EXPECT_EQ(twin(gui).settings.x, 10.0f);
    EXPECT_EQ(twin(gui).settings.y, 20.0f);
    EXPECT_EQ(twin(gui).settings.transform.m[3][0], 0.0f) << "the transform stays";
    ASSERT_EQ(run("Gui.move(gui, Matrix4x4.from_translation(Vector3(4, 0, 0)))"), "");
    kit.apply();
    EXPECT_EQ(twin(gui).settings.transform.m[3][0], 4.0f);
    EXPECT_EQ(twin(gui).settings.x, 10.0f) << "x and y stay";
    ASSERT_EQ(run("Gui.move(gui, Matrix4x4.identity(), 1, 2)"), "");
    kit.apply();
    EXPECT_EQ(twin(gui).settings.transform.m[3][0], 0.0f);
    EXPECT_EQ(twin(gui).settings.y, 2.0f);
}

// Avatars: a texture made from pixels at run time sits in a slot of one of the gui's materials
// until it is destroyed; its GPU resource exists exactly between the two calls.
TEST_F(GuiTest, PixelTexturesAreMadeIntoAMaterialSlotAndReleasedFromIt) {
    // Two render sides are at work. This RenderInterface with its recording device makes and
    // destroys the texture, while kit.apply() carries the material's slot to the material's twin.
    JobPool pool{1};
    RenderServices services;
    services.jobs = &pool.jobs;
    services.threads = &pool.registry;
    services.make_device = RecordingRenderDevice::make;
    RecordingRenderDevice* device = nullptr;
    // The maker stores the device through this pointer, so device is null until initialize_device
    // has run.
    services.make_device_user = &device;
    RenderInterface render(services);
    RenderDeviceSettings device_settings;
    render.initialize_device(&device_settings);

    Gui* gui = make_gui();
    Material* panel = gui->material(IdHash32("panel").id);
    const u32 slot = IdHash32("avatar_map").id;
    u32 pixels[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
    TextureResource avatar(default_allocator());
    avatar.pixel_format = 0;
    avatar.width = 2;
    avatar.height = 2;
    ASSERT_TRUE(avatar.data.resize(1));
    // The texture holds the address of the pixels as a number and no copy, so the array has to
    // outlive the creation.
    avatar.data[0] = u64(uintptr_t(pixels));

    RenderConstantBuffer not_a_texture;
    // Both refusals come before the device is touched: no call is recorded and the texture still
    // has no handle.
    EXPECT_FALSE(gui->create_pixel_texture(render, IdHash32("panel").id, slot, &not_a_texture));
    EXPECT_FALSE(gui->create_pixel_texture(render, IdHash32("gui/none").id, slot, &avatar))
        << "no material of that name: nothing is made that nothing could release";
    EXPECT_TRUE(device->calls_starting({"create_texture"}).empty());
    EXPECT_EQ(avatar.handle, no_render_handle);

    ASSERT_TRUE(gui->create_pixel_texture(render, IdHash32("panel").id, slot, &avatar));
    char created[40];
    // The expected line is built from the handle that the call gave the texture. No flush comes
    // before the check, so the creation must already have been recorded.
    std::snprintf(created, sizeof created, "create_texture 0x%08x", avatar.handle);
    EXPECT_EQ(device->calls_starting({"create_texture"}),
              std::vector<std::string>{created}) << "made before the call returns";
    EXPECT_EQ(panel->texture(slot), &avatar);
    kit.apply();
    auto* twin_material =
        static_cast<RenderMaterial*>(kit.render.world.object_for_handle(panel->link.handle));
    ASSERT_NE(twin_material, nullptr);
    // Reads the slot on the twin, so it changes at an apply and not at the call. A material
    // without the slot counts as unbound.
    auto bound = [&] {
        for (const MaterialTextureSlot& entry : twin_material->texture_slots)
            if (entry.name == slot)
                return entry.handle;
        return no_render_handle;
    };
    // Copied, because the checks after the release still need the number.
    const u32 handle = avatar.handle;
    EXPECT_EQ(bound(), handle);

    // Empties the record, so the destroy calls counted from here on belong to the lines below.
    device->take();
    gui->destroy_pixel_texture(render, IdHash32("glyphs").id, slot);
    EXPECT_TRUE(device->calls_starting({"destroy_texture"}).empty()) << "an empty slot: nothing";
    gui->destroy_pixel_texture(render, IdHash32("panel").id, slot);
    char destroyed[40];
    std::snprintf(destroyed, sizeof destroyed, "destroy_texture 0x%08x", handle);
    EXPECT_EQ(device->calls_starting({"destroy_texture"}), std::vector<std::string>{destroyed});
    EXPECT_EQ(panel->texture(slot), nullptr);
    kit.apply();
    EXPECT_EQ(bound(), no_render_handle);
    // The slot is empty by now, so this second release does nothing. The record has not been
    // emptied since, and its one entry is the earlier release.
    gui->destroy_pixel_texture(render, IdHash32("panel").id, slot);
    EXPECT_EQ(device->calls_starting({"destroy_texture"}).size(), 1u) << "released once";
    // render was declared before avatar and pixels and outlives them, so the flush comes while
    // both still exist.
    render.flush();
}

} // namespace
} // namespace korvalin::test
