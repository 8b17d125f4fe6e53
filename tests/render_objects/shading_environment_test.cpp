/*
 * Checks shading environments from their written bytes up to the values a renderer reads. Text
 * goes through the data writer, and the loader turns the result into variables, contexts, material
 * links and exports, or refuses it with a logged reason. A world then builds an environment on
 * such a resource, and blending and the accessors change its game-side block of values. That block
 * reaches the render twin in two steps: apply posts messages and the fixture's update plays them.
 * The order of the variables in the shared text fixes the byte offsets that the tests use.
 */
#include "foundation/text/id_hash.h"
#include "render_objects/shading_environment.h"
#include "render_objects/shading_environment_resource.h"
#include "renderer/core/command_buffer.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/render_shading_environment.h"
#include "tests/render_objects/render_objects_fixture.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/shading_environment_writer.h"
#include "world/world.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

using test::id32;

// Variables of every kind the environment treats apart; "default" and "dusk" differ in each.
const char* const outdoor = R"(material_resource env/materials
variable ambient vector3
variable exposure scalar
variable sky resource count=2
variable lights vector3_array count=3
variable nothing none
variable hidden scalar offset=none
variable tint vector4
context default
value ambient 0.1 0.2 0.3
value exposure 1.0
texture sky stone
value lights 1 1 1 2 2 2 3 3 3
value tint 0.5 0.5 0.5 0.5
context dusk
value ambient 1.0 0.5 0.0
value exposure 3.0
factor exposure 0.0
texture sky none
value tint 1 0 0 1
link sky sky_color ambient
link fog density exposure
link missing anything exposure
export ambient ambient_color
export sky sky_texture
export exposure exposure
)";

// Loads one written resource and unloads it at the end of the scope. The bytes are often a
// temporary string that dies right after construction, so the resource has to hold its own copies
// and may not point into them. swap makes the archive reverse words, and name is the id that a
// refusal prints.
struct Loaded {
    explicit Loaded(const std::string& bytes, bool swap = false, u64 name = 0x5e) {
        InputArchive archive = memory_archive(bytes, default_allocator(), swap);
        resource = static_cast<ShadingEnvironmentResource*>(load_shading_environment_resource(
            nullptr, &name, archive, allocator, nullptr, nullptr));
    }
    ~Loaded() {
        // Runs after a refused load as well, so unloading has to accept a null resource.
        unload_shading_environment_resource(nullptr, resource, allocator, nullptr);
        // A block still counted here is a leak: unload missed it, or a refused load gave up
        // without freeing what it had already taken.
        EXPECT_EQ(allocator.live_blocks, 0u);
    }

    TestAllocator allocator;
    ShadingEnvironmentResource* resource = nullptr;
};

// Copies the bytes out, so the offset need not be aligned for a float. It counts bytes: with the
// text above, 12 is exposure, right after the three floats of ambient.
f32 float_at(const PodArray<u8>& block, u32 offset) {
    f32 value;
    std::memcpy(&value, block.data() + offset, 4);
    return value;
}
u32 word_at(const u8* bytes, u32 offset) {
    u32 value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

// The other byte order swaps every word but the value blocks; the version is not read.
TEST(ShadingEnvironmentResource, EitherByteOrderAndAnyVersionReadAlike) {
    Loaded little(data_writer::write_shading_environment(outdoor));
    Loaded big(data_writer::write_shading_environment(std::string("byte_order big\nversion 9\n") +
                                                      outdoor),
               true);
    for (Loaded* loaded : {&little, &big}) {
        const ShadingEnvironmentResource* r = loaded->resource;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->material_resource, IdHash64("env/materials").id);
        ASSERT_EQ(r->variables.size(), 7u);
        EXPECT_EQ(r->variables[3].type, 7u);
        EXPECT_EQ(r->variables[3].count, 3u);
        EXPECT_EQ(r->variables[3].name, id32("lights"));
        // ambient takes 12 bytes, exposure 4 and the two sky elements 16 each, so lights starts at
        // 48. Its three elements take 36 more, and as nothing and hidden use no room, tint follows
        // at 84.
        EXPECT_EQ(r->variables[3].offset, 12u + 4u + 32u);
        EXPECT_EQ(r->variables[5].offset, shading_no_storage);
        ASSERT_EQ(r->contexts.size(), 2u);
        const ShadingEnvironmentContext* dusk = r->find_context(id32("dusk"));
        ASSERT_NE(dusk, nullptr);
        EXPECT_EQ(float_at(dusk->values, 12), 3.0f);
        // dusk states a factor for exposure and none for ambient. A factor left out of the text is
        // stored as 1, so a variable takes full part in blending unless the text says otherwise.
        EXPECT_EQ(dusk->factors[1], 0.0f);
        EXPECT_EQ(dusk->factors[0], 1.0f);
        ASSERT_EQ(r->material_variables.size(), 3u);
        EXPECT_EQ(r->material_variables[1].parameter, id32("density"));
        // A link stores an index into variables, not a name; exposure is the second one declared,
        // hence 1. The third link, to a material that does not exist, is still kept at this stage.
        EXPECT_EQ(r->material_variables[1].variable, 1u);
        ASSERT_EQ(r->shader_constants.size(), 3u);
        // Values count their slots from 0, resources from 1 (the set's own first slot).
        EXPECT_EQ(r->shader_constants[1].slot, 1u);
        // exposure is the third export but the second value. sky, between them, uses up no value
        // slot, because it is counted among the resources.
        EXPECT_EQ(r->shader_constants[2].slot, 1u);
        EXPECT_EQ(r->shader_constants[2].name, id32("exposure"));
    }
    // Compares raw bytes, not floats, so the texture elements count too. The sizes are checked
    // first because memcmp gets the size of one block for both.
    for (u32 i = 0; i < 2; ++i) {
        const PodArray<u8>& a = little.resource->contexts[i].values;
        const PodArray<u8>& b = big.resource->contexts[i].values;
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
    }
}

// Each case breaks a single rule, so the logged reason shows which check refused it. The first
// drops three bytes from a good resource. The second puts a 12-byte vector3 at offset 8, which
// needs 20 bytes, while the dusk context has 12.
TEST(ShadingEnvironmentResource, DamagedResourcesAreRefusedNamingThem) {
    const std::string whole = data_writer::write_shading_environment(outdoor);
    const std::pair<std::string, const char*> cases[] = {
        {whole.substr(0, whole.size() - 3), "its data ends early"},
        {data_writer::write_shading_environment("variable a vector3 offset=8\ncontext default\n"
                                                "context dusk size=12\n"),
         "a variable outside a context's values"},
        {data_writer::write_shading_environment("variable a scalar\ncontext default factors=2\n"),
         "a context without one factor per variable"},
        {data_writer::write_shading_environment(
             "variable a scalar\ncontext default\nlink m p @1\n"),
         "a material link naming no variable"},
        {data_writer::write_shading_environment("context default\nexport @0 c\n"),
         "an export naming no variable"},
        {data_writer::write_shading_environment("keep_order\ncontext default\ncontext default\n"),
         "contexts out of order"},
        {data_writer::write_shading_environment("variable a scalar\ncontext dusk\n"),
         "no \"default\" context"},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(reason);
        LogCapture log;
        Loaded loaded(bytes, false, 0xabc);
        EXPECT_EQ(loaded.resource, nullptr);
        // The id 0xabc must come out as sixteen hex digits with leading zeros, so a message that
        // names another resource fails even when its reason is right.
        EXPECT_TRUE(
            log.contains("shading environment 0000000000000abc is refused: " + std::string(reason)))
            << (log.lines().empty() ? "" : log.lines().back());
    }
    // A type past none is refused too; the writer has no word for it.
    std::string unknown_type = data_writer::write_shading_environment("variable a none\n"
                                                                      "context default\n");
    // Overwrites one byte of the finished resource, 16 bytes from its start. The position follows
    // from the written layout and has to move if anything is added before the first variable's
    // type.
    unknown_type[12 + 4] = 12; // the first variable's type
    LogCapture log;
    Loaded loaded(unknown_type);
    EXPECT_EQ(loaded.resource, nullptr);
    EXPECT_TRUE(log.contains("a variable of an unknown type"));
}

// The writer names the line it cannot write.
TEST(ShadingEnvironmentResource, TheWriterNamesTheLineOfAFault) {
    // Three different faults: a value for a variable that was not declared, a type word the writer
    // does not know, and two numbers for a scalar, which holds one.
    for (const char* text : {"context default\nvalue ambient 1\n", "variable a colour\n",
                             "variable a scalar\ncontext default\nvalue a 1 2\n"}) {
        try {
            data_writer::write_shading_environment(text);
            // Reached when the writer accepts the text. Without this the loop would pass silently,
            // since the check on the message runs in the catch alone.
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& error) {
            // rfind from position 0 can match at the very start or not at all, so the message has
            // to open with the word line.
            EXPECT_EQ(std::string(error.what()).rfind("line ", 0), 0u) << error.what();
        }
    }
}

// Each context's first texture of a resource variable gets its handle; a name 0 reads no
// handle; later elements are left as stored.
TEST(ShadingEnvironmentResource, GoingOnlineResolvesTheFirstTextureOfEachContext) {
    MemoryResources resources;
    ResourceType* type = resources.manager().add_type(IdHash64("texture").id);
    type->load = load_texture_resource;
    type->unload = unload_texture_resource;
    // The texture has no bytes and its handle is set by hand to 77, so the test can follow that
    // number into the value block without a real texture being made.
    resources.add("texture", "stone", "");
    static_cast<TextureResource*>(
        resources.manager().find(IdHash64("texture").id, IdHash64("stone").id))
        ->handle = 77;
    Loaded good(data_writer::write_shading_environment("variable ambient vector3\n"
                                                       "variable sky resource count=2\n"
                                                       "context default\n"
                                                       "texture sky stone\n"
                                                       "texture sky 1 stone\n"
                                                       "context dusk\n"
                                                       "texture sky none\n"));
    ASSERT_NE(good.resource, nullptr);
    shading_environment_resource_online(nullptr, good.resource, &resources.manager());
    // ambient fills the first 12 bytes, so adding 12 gives the first sky element. An element is 16
    // bytes with the name id first and the handle 8 bytes in, hence the reads at 8 and at 16 + 8.
    const u8* fallback = good.resource->find_context(id32("default"))->values.data() + 12;
    const u8* dusk = good.resource->find_context(id32("dusk"))->values.data() + 12;
    EXPECT_EQ(word_at(fallback, 8), 77u);
    EXPECT_EQ(word_at(fallback, 16 + 8), 0u); // the second element stays unresolved
    EXPECT_EQ(word_at(dusk, 8), 0xFFFFFFFFu);
}

// A world with the environment "env/outdoor" made of the text above, over the materials "sky"
// (sky_color) and "fog" (density) of "env/materials".
class ShadingEnvironments : public RenderObjectsScript {
protected:
    // The steps build on each other: the types get their functions, then the bytes are added, then
    // both resources go online, and the environment is created last. The closing apply plays the
    // creation messages, so a render twin exists when a test body starts.
    void SetUp() override {
        RenderObjectsScript::SetUp();
        register_shading_environment_script_api(lua);
        register_material_script_api(lua);
        ResourceManager& manager = kit.resources.manager();
        ResourceType* materials = manager.add_type(IdHash64("material").id);
        materials->load = load_material_resource;
        materials->unload = unload_material_resource;
        materials->online = material_resource_online;
        kit.resources.add("material", "env/materials",
                          data_writer::write_material("material sky shader=lit\n"
                                                      "vector3 sky_color 0 0 0\n"
                                                      "material fog shader=lit\n"
                                                      "scalar density 0\n"));
        ResourceType* type = manager.add_type(IdHash64("shading_environment").id);
        type->load = load_shading_environment_resource;
        type->unload = unload_shading_environment_resource;
        type->online = shading_environment_resource_online;
        kit.resources.add("shading_environment", "env/outdoor",
                          data_writer::write_shading_environment(outdoor));
        manager.online(IdHash64("material").id, IdHash64("env/materials").id);
        manager.online(IdHash64("shading_environment").id, IdHash64("env/outdoor").id);
        environment = kit.world->create_shading_environment(IdHash64("env/outdoor").id);
        ASSERT_NE(environment, nullptr);
        ASSERT_NE(environment->resource, nullptr);
        set_global("environment", environment);
        kit.apply();
    }

    // Looks the twin up by the current handle on each call, because rebinding gives the
    // environment another one. A reference kept from before a rebind does not follow it.
    RenderShadingEnvironment& render() {
        return twin<RenderShadingEnvironment>(environment->link.handle);
    }
    f32 render_float(u32 offset) { return float_at(render().values, offset); }
    // Reads on from the variable's start without regard to its size, so a test can look past the
    // end: four floats from ambient are its own three and then exposure. The variable must have
    // storage, since the pointer is copied from unchecked.
    std::vector<f32> floats(const char* name, u32 count) {
        std::vector<f32> out(count);
        std::memcpy(out.data(), environment->variable_data(id32(name)), 4 * count);
        return out;
    }

    ShadingEnvironment* environment = nullptr;
};

TEST_F(ShadingEnvironments, BlendingMixesContextsByWeightTimesFactor) {
    ShadingEnvironment& e = *environment;
    EXPECT_EQ(floats("ambient", 3), (std::vector<f32>{0.1f, 0.2f, 0.3f}));
    // update discards what was set since.
    e.set_scalar(id32("exposure"), 9.0f);
    e.update();
    EXPECT_EQ(e.scalar(id32("exposure")), 1.0f);

    // Weight 1, factor 1 copies; factor 0 leaves the variable whatever the weight.
    const ShadingBlend dusk[] = {{id32("absent"), 1.0f}, {id32("dusk"), 1.0f}};
    // The unknown context absent is passed over and does not keep dusk, after it, from being
    // blended. exposure stays at 1.0 although dusk holds 3.0, as its factor there is 0.
    e.blend(dusk, 2);
    EXPECT_EQ(floats("ambient", 3), (std::vector<f32>{1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(e.scalar(id32("exposure")), 1.0f);
    EXPECT_EQ(floats("tint", 4), (std::vector<f32>{1.0f, 0.0f, 0.0f, 1.0f}));

    const ShadingBlend half[] = {{id32("dusk"), 0.5f}};
    // Each blend starts again from the default context: ambient x is 0.1 + (1.0 - 0.1) * 0.5 =
    // 0.55. Had it gone on from the 1.0 left by the blend above, it would still be 1.0.
    e.blend(half, 1);
    EXPECT_NEAR(floats("ambient", 3)[0], 0.55f, 1e-6f);
    // A texture is taken only above one half.
    u64 texture;
    std::memcpy(&texture, e.variable_data(id32("sky")), 8);
    EXPECT_EQ(texture, IdHash64("stone").id);
    const ShadingBlend more[] = {{id32("dusk"), 0.51f}};
    e.blend(more, 1);
    std::memcpy(&texture, e.variable_data(id32("sky")), 8);
    EXPECT_EQ(texture, 0u);
}

TEST_F(ShadingEnvironments, AccessorsStayInsideTheVariablesStorage) {
    ShadingEnvironment& e = *environment;
    // Two floats into a vector3 keep its z; four keep to its 12 bytes.
    e.set_vector2(id32("ambient"), 7.0f, 8.0f);
    EXPECT_EQ(floats("ambient", 4), (std::vector<f32>{7.0f, 8.0f, 0.3f, 1.0f}));
    e.set_vector4(id32("ambient"), 1.0f, 2.0f, 3.0f, 4.0f);
    EXPECT_EQ(floats("ambient", 4), (std::vector<f32>{1.0f, 2.0f, 3.0f, 1.0f}));
    f32 v[3] = {9, 9, 9};
    e.vector2(id32("ambient"), v);
    EXPECT_EQ(v[2], 9.0f); // only two are read
    // No variable, no storage, an element past the count: nothing written, zeros read.
    for (const char* name : {"absent", "hidden", "nothing"}) {
        e.set_scalar(id32(name), 5.0f);
        EXPECT_EQ(e.scalar(id32(name)), 0.0f) << name;
    }
    EXPECT_EQ(e.variable_data(id32("hidden")), nullptr);
    EXPECT_EQ(e.array_elements(id32("absent")), 0u);
    EXPECT_EQ(e.array_elements(id32("lights")), 3u);
    const f32 far[3] = {5, 5, 5};
    // Element 3 would start at 48 + 3 * 12 = 84, the first byte of tint. Without the range check
    // tint's 0.5 would become 5, which the last line of the test would show.
    e.set_array_element(id32("lights"), 3, 12, far, 3);
    f32 out[3] = {1, 1, 1};
    e.array_element(id32("lights"), 3, 12, out, 3);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(floats("tint", 1)[0], 0.5f); // the variable after lights
}

// Applying sends the block, the links and the exports; the render side sees nothing before.
TEST_F(ShadingEnvironments, TheRenderSideChangesOnlyWhenApplied) {
    RenderShadingEnvironment& twin = render();
    EXPECT_EQ(twin.values.size(), environment->values.size());
    EXPECT_EQ(float_at(twin.values, 0), 0.1f);
    // Materials by name, each resolved to its twin.
    ASSERT_EQ(twin.materials.size(), 2u);
    // The materials are held in ascending order of name hash, not in the order of the links.
    EXPECT_LT(twin.materials[0].name, twin.materials[1].name);
    EXPECT_NE(twin.find_resource(id32("sky")), nullptr);
    EXPECT_EQ(twin.find_resource(id32("missing")), nullptr);
    // The exports: ambient, then exposure (a value), and the texture's handle in slot 1.
    const f32* ambient = reinterpret_cast<const f32*>(twin.constants.variable_data(0));
    EXPECT_EQ(ambient[2], 0.3f);
    EXPECT_EQ(*reinterpret_cast<const f32*>(twin.constants.variable_data(1)), 1.0f);
    EXPECT_NE(twin.constants.find_variable(id32("frustum_lights")), nullptr);
    EXPECT_NE(twin.find_variable(id32("lights")), nullptr);

    const ShadingBlend dusk[] = {{id32("dusk"), 1.0f}};
    environment->blend(dusk, 1);
    // Plays what has been posted so far. blend changed the game-side block alone, so the twin
    // still shows the default 0.1.
    update();
    EXPECT_EQ(render_float(0), 0.1f);
    environment->apply();
    update();
    EXPECT_EQ(render_float(0), 1.0f);
    // Read through the pointer taken before the blend, so the constant has to be rewritten in
    // place and may not move.
    EXPECT_EQ(ambient[0], 1.0f);

    // A shorter block overwrites a prefix; the block never shrinks.
    u32 size = twin.values.size();
    u8 message[8 + 8 + 4] = {};
    // The first two words are the message head, left at 0 because the twin is called directly. The
    // data starts 16 bytes into the message and is 4 bytes long: one float, which lands on ambient
    // x and leaves y at dusk's 0.5.
    u32 head[4] = {0, 0, 16, 4};
    std::memcpy(message, head, sizeof head);
    f32 two = 2.0f;
    std::memcpy(message + 16, &two, 4);
    twin.handle_message(2, message, kit.render.world.resolver());
    EXPECT_EQ(twin.values.size(), size);
    EXPECT_EQ(render_float(0), 2.0f);
    EXPECT_EQ(render_float(4), 0.5f);
}

// Records the messages of the writer's current stream as "buffer type kind".
std::vector<std::string> messages(StateReflectionStream& stream) {
    std::vector<std::string> out;
    auto read = [&](CommandBuffer& buffer, const char* name) {
        buffer.rewind();
        CommandRecord record;
        while (buffer.next_record(record)) {
            u32 receiver = word_at(record.payload, 0);
            u32 type = receiver;
            // A message to the world names the type it concerns 8 bytes in; for other receivers
            // the first word is enough.
            if (receiver == render_object_type_ids[render_type_world])
                type = word_at(record.payload, 8);
            const char* kind = type == render_object_type_ids[render_type_material] ? "material"
                               : type == render_object_type_ids[render_type_shading_environment]
                                   ? "environment"
                                   : "other";
            // Kind 0 sent to the world is a creation, printed with its type. Destructions get a ?
            // instead, so the expected list cannot tell the old twin from the old clones.
            if (receiver == render_object_type_ids[render_type_world])
                out.push_back(std::string(name) + (record.kind == 0 ? " create " : " destroy ") +
                              (record.kind == 0 ? kind : "?"));
            else
                out.push_back(std::string(name) + " " + kind + " " + std::to_string(record.kind));
        }
    };
    // The result is grouped by buffer and does not show the order in which messages of different
    // buffers were posted.
    read(stream.create_buffer(), "create");
    read(stream.update_buffer(0), "update");
    read(stream.destroy_buffer(), "destroy");
    return out;
}

TEST_F(ShadingEnvironments, RebindingMakesANewTwinAndNewClones) {
    u32 old_handle = environment->link.handle;
    Material* old_sky = environment->material(id32("sky"));
    // Binding the same resource again is no shortcut: the environment still gets another handle
    // and fresh clones.
    kit.world->set_shading_environment(environment, IdHash64("env/outdoor").id);
    EXPECT_NE(environment->link.handle, old_handle);
    Material* sky = environment->material(id32("sky"));
    ASSERT_NE(sky, nullptr);
    EXPECT_NE(sky->link.handle, 0xFFFFFFFFu);
    (void)old_sky;
    const std::vector<std::string> expected = {
        "create create environment", "create create material", "create create material",
        "update environment 0", "update environment 2",
        // The links: sky's colour and fog's density; the third names no clone.
        "update material 6", "update material 3",
        // One constant per export.
        "update environment 1", "update environment 1", "update environment 1", "destroy destroy ?",
        "destroy destroy ?", "destroy destroy ?"};
    EXPECT_EQ(messages(*kit.render.writer.stream()), expected);
    update();
    EXPECT_EQ(render_float(0), 0.1f);
    // The render side holds the new twin and the new clones only.
    EXPECT_EQ(kit.render.world.object_for_handle(old_handle), nullptr);
}

TEST_F(ShadingEnvironments, TheScriptTableReadsWritesAndRefuses) {
    // Two-component calls still use Vector3: setting writes x and y and keeps ambient's z at 0.3,
    // reading gives z as 0. The last name in the blend list has no weight and changes nothing;
    // default at full weight would put ambient x back to 0.1. sky has to stay a global because a
    // later run uses it.
    EXPECT_EQ(
        run("ShadingEnvironment.set_vector2(environment, 'ambient', Vector3(4, 5, 6))\n"
            "local v = ShadingEnvironment.vector3(environment, 'ambient')\n"
            "assert(Vector3.length(v - Vector3(4, 5, 0.3)) < 1e-6, tostring(v))\n"
            "v = ShadingEnvironment.vector2(environment, 'ambient')\n"
            "assert(Vector3.z(v) == 0, tostring(v))\n"
            "ShadingEnvironment.set_array_vector3(environment, 'lights', 2, Vector3(7, 8, 9))\n"
            "assert(Vector3.y(ShadingEnvironment.array_vector3(environment, 'lights', 2)) == 8)\n"
            "assert(ShadingEnvironment.array_elements(environment, 'lights') == 3)\n"
            "ShadingEnvironment.set_vector4(environment, 'tint', 1, 2, 3, 4)\n"
            "ShadingEnvironment.blend(environment, {'dusk', 1, 'default'})\n"
            "assert(ShadingEnvironment.scalar(environment, 'exposure') == 1)\n"
            "local x = Vector3.x(ShadingEnvironment.vector3(environment, 'ambient'))\n"
            "assert(math.abs(x - 1) < 1e-6)\n"
            "ShadingEnvironment.apply(environment)\n"
            "assert(ShadingEnvironment.material(environment, 'nope') == nil)\n"
            "sky = ShadingEnvironment.material(environment, 'sky')\n"
            "assert(sky)\n"),
        "");
    update();
    EXPECT_EQ(render_float(0), 1.0f);
    // Element indices count from 0, so the three elements of lights end at 2, and absent has no
    // elements, so even 0 is refused. The blend list {1, 'dusk'} has weight and name the wrong way
    // round.
    const std::pair<const char*, const char*> cases[] = {
        {"ShadingEnvironment.array_scalar(environment, 'lights', 3)",
         "ShadingEnvironment.array_scalar: argument 3 must be an element index"},
        {"ShadingEnvironment.set_array_scalar(environment, 'exposure', -1, 1)",
         "ShadingEnvironment.set_array_scalar: argument 3 must be an element index"},
        {"ShadingEnvironment.set_array_vector2(environment, 'absent', 0, Vector3(1, 1, 1))",
         "ShadingEnvironment.set_array_vector2: argument 3 must be an element index"},
        {"ShadingEnvironment.scalar(camera, 'exposure')",
         "ShadingEnvironment.scalar: argument 1 must be a live shading environment"},
        {"ShadingEnvironment.blend(environment, {1, 'dusk'})",
         "ShadingEnvironment.blend: argument 2 must be a table of context names and weights"},
        {"ShadingEnvironment.set_scalar(environment, 5, 1)",
         "ShadingEnvironment.set_scalar: argument 2 must be a name"},
    };
    for (const auto& [source, message] : cases) {
        std::string error = run(source);
        EXPECT_NE(error.find(message), std::string::npos) << source << ": " << error;
    }
    // The clone a script holds goes with the environment.
    kit.world->destroy_shading_environment(environment);
    kit.apply();
    // Both globals still exist in Lua, so each call has to raise an error, which pcall turns into
    // false.
    EXPECT_EQ(run("assert(not pcall(ShadingEnvironment.update, environment))\n"
                  "assert(not pcall(Material.id, sky))\n"),
              "");
}

} // namespace
} // namespace korvalin::test
