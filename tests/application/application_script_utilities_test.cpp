// The Application table's utilities: value hashes, GUIDs, process facts, the clipboard and the
// OBJ export of units into the export folder.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/murmur_hash.h"
#include "platform/os/process.h"
#include "renderer/twins/mesh_object.h"
#include "script/unit_reference.h"
#include "tests/application/application_script_fixture.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "world/unit.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace korvalin::test {
namespace {

// The hash of byte strings in order, each seeded with the low half of the hash so far.
std::string chained_hash(const std::vector<std::string>& parts) {
    // Starting from 0 makes an empty list give "0", the answer expected when make_hash has nothing
    // to hash. Only the seed is cut to 32 bits; the last hash is returned whole.
    u64 h = 0;
    for (const std::string& bytes : parts)
        h = murmur_hash_64(bytes.data(), i32(bytes.size()), h & 0xFFFFFFFFu);
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(h));
    return text;
}

// Taking a list of numbers lets a part hold zero bytes, which a string built from a plain literal
// would stop at.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

TEST_F(ApplicationScriptTest, MakeHashHashesEachValueByItsKind) {
    start();
    // A string of 1 to 16 lower-case hexadecimal digits hashes as a 64-bit number, highest byte
    // first, so 'ff' and its zero-padded form give the same result.
    const std::string ff = bytes({0, 0, 0, 0, 0, 0, 0, 0xFF});
    const std::string one = bytes({0x3F, 0x80, 0, 0});
    // Numbers hash as the four bytes of a 32-bit float, highest first: 2.5 is 0x40200000. In the
    // last case six arguments give five parts, because print, a function, adds nothing, while nil
    // adds its name with a closing zero.
    const struct {
        const char* arguments;
        std::string expected;
    } cases[] = {
        {"", "0"},
        {"{}", "0"},
        {"'ff'", chained_hash({ff})},
        {"'00000000000000ff'", chained_hash({ff})},
        // Upper-case letters are not hexadecimal here, and 17 digits are too many.
        {"'FF'", chained_hash({"FF"})},
        {"'fffffffffffffffff'", chained_hash({std::string(17, 'f')})},
        {"1", chained_hash({one})},
        {"1.0", chained_hash({one})},
        {"true, nil, 'xyz', print, 2.5, false",
         chained_hash({bytes({1}), bytes({'n', 'i', 'l', 0}), "xyz", bytes({0x40, 0x20, 0, 0}),
                       bytes({0})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(eval(std::string("Application.make_hash(") + c.arguments + ")"), c.expected);
    }
}

TEST_F(ApplicationScriptTest, GuidsAreRandomVersionFourInBothForms) {
    start();
    std::string guid = eval("Application.guid()");
    // 32 digits and three dashes make 35 characters; there is no dash before the last twelve
    // digits. The size is asserted because fixed positions are indexed below.
    ASSERT_EQ(guid.size(), 35u) << guid;
    for (size_t i = 0; i < guid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18)
            EXPECT_EQ(guid[i], '-') << guid;
        else
            EXPECT_TRUE(std::isxdigit(guid[i]) && !std::isupper(guid[i])) << guid;
    }
    EXPECT_EQ(guid[14], '4') << guid;
    // The digit at 19 opens the fourth group. Its top two bits must be binary 10, which leaves
    // only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    EXPECT_NE(eval("Application.guid()"), guid);

    // The version sits in the top of bytes 4-7 and the variant in the bottom of bytes 8-11.
    ASSERT_EQ(run("a, b, c, d = Application.guid_4()"), "");
    EXPECT_EQ(eval("bit.band(bit.rshift(b, 28), 15)"), "4");
    // The mask keeps the top two bits of the lowest byte: 0xA7, for example, gives 0x80, which is
    // 128.
    EXPECT_EQ(eval("bit.band(c, 0xC0)"), "128");
    EXPECT_EQ(eval("select('#', Application.guid_4())"), "4");
}

TEST_F(ApplicationScriptTest, ProcessFactsComeFromTheSystem) {
    start();
    EXPECT_EQ(eval("Application.process_id()"), std::to_string(getpid()));
    std::vector<std::string> arguments = os::process_command_line();
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(eval("select('#', Application.argv())"), std::to_string(arguments.size()));
    // The extra parentheses cut the call's several results down to the first.
    EXPECT_EQ(eval("(Application.argv())"), arguments[0]);

    // LC_ALL wins over LANG, an encoding after the dot or a modifier after the @ is dropped, and a
    // hyphen becomes an underscore. An empty LC_ALL counts as unset, and with nothing set the
    // answer is "C".
    const struct {
        const char* lc_all;
        const char* lang;
        const char* expected;
    } cases[] = {
        {"de_DE.UTF-8", "fr_FR", "de_DE"},
        {nullptr, "pt-BR@latin", "pt_BR"},
        {"", nullptr, "C"},
    };
    // Cleared for the whole test, since a value from the surrounding environment could otherwise
    // decide the cases in which LC_ALL is missing or empty.
    ScopedEnvironmentVariable messages("LC_MESSAGES", nullptr);
    for (const auto& c : cases) {
        ScopedEnvironmentVariable all("LC_ALL", c.lc_all);
        ScopedEnvironmentVariable lang("LANG", c.lang);
        EXPECT_EQ(eval("Application.system_language()"), c.expected);
    }
}

TEST_F(ApplicationScriptTest, ClipboardTextGoesBothWaysUpToItsLimit) {
    start();
    EXPECT_EQ(eval("Application.set_clipboard_text('h\\195\\169llo')"), "true");
    EXPECT_EQ(eval("Application.clipboard_text()"), "h\xC3\xA9llo");
    // The braces gather both results, false and the message, into one table that can be compared
    // as text.
    EXPECT_EQ(eval("{Application.set_clipboard_text({})}"), "{1=false 2=SetClipboardData failed}");

    // The limit counts UTF-16 units: a character beyond U+FFFF takes two.
    const struct {
        // The four escaped bytes are one character beyond U+FFFF, so 512 of them fill the limit of
        // 1024 units exactly, and one more 'a' goes over it.
        const char* text;
        // On success this is the length in UTF-8 bytes, not units: 512 characters of four bytes
        // give 2048.
        const char* expected;
    } cases[] = {
        {"string.rep('a', 1024)", "1024"},
        {"string.rep('\\240\\159\\152\\128', 512)", "2048"},
        {"string.rep('a', 1025)", "{1=false 2=Too many characters in clipboard}"},
        {"string.rep('\\240\\159\\152\\128', 512) .. 'a'",
         "{1=false 2=Too many characters in clipboard}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Setting a text that is too long raises no script error; the limit is reported when the
        // text is read back.
        ASSERT_EQ(run(std::string("Application.set_clipboard_text(") + c.text + ")"), "");
        std::string result = eval("{Application.clipboard_text()}");
        // A search pinned to position 0 is a starts-with test. If a text came back where a failure
        // is expected, its length would not match the message and the case would still fail.
        if (result.rfind("{1=false", 0) == 0)
            EXPECT_EQ(result, c.expected);
        else
            EXPECT_EQ(eval("#Application.clipboard_text()"), c.expected);
    }
}

// A unit of world with one mesh: three vertices after a 12-byte channel, placed by a pose.
struct TestUnit {
    // In the body, world names the parameter and hides the member. The unit is spawned last, once
    // the geometry it is drawn from is filled in.
    TestUnit(World& world, const std::vector<u8>& vertex_bytes, const void* indices,
             u32 index_count, bool wide, const Matrix4x4& pose)
        : vertices(vertex_bytes), resource({pose}, {{&geometry, 0}}), world(&world) {
        geometry.layout.channel_count = 2;
        geometry.layout.channels[0] = {1, 2, 0, 0, 0}; // a normal
        geometry.layout.channels[1] = {0, 2, 0, 0, 0}; // the position
        geometry.vertices.vertex_count = u32(vertices.size() / 24);
        geometry.vertices.stride = 24;
        geometry.vertex_data.resize(u32(vertices.size()));
        std::memcpy(geometry.vertex_data.data(), vertices.data(), vertices.size());
        u32 index_bytes = index_count * (wide ? 4 : 2);
        geometry.index_data.resize(index_bytes);
        // With no indices the source or destination pointer may be null, which memcpy does not
        // allow even for zero bytes.
        if (index_bytes)
            std::memcpy(geometry.index_data.data(), indices, index_bytes);
        geometry.indices.index_count = index_count;
        geometry.indices.index_32 = wide ? 1 : 0;
        unit = resource.spawn(world);
        reference = unit->reference_handle();
    }
    // Uses the world, so a TestUnit must go before it does. destroy() clears unit, which keeps the
    // same unit from being destroyed twice.
    ~TestUnit() {
        if (unit)
            world->destroy_unit(unit);
    }
    // The reference moves up one bit and the lowest bit is set: 5 becomes 11. The value is always
    // odd, unlike a pointer to an aligned object.
    void* script_value() const { return reinterpret_cast<void*>(uintptr_t(reference) << 1 | 1); }
    void destroy() {
        world->destroy_unit(unit);
        unit = nullptr;
    }

    std::vector<u8> vertices;
    // The resource is given this member's address, so it is declared earlier and outlives the
    // resource. Tests can still change the layout after the unit has spawned.
    MeshData geometry{default_allocator()};
    test::MemoryUnitResource resource;
    World* world;
    Unit* unit = nullptr;
    u32 reference = 0;
};

std::vector<u8> vertex_bytes(std::initializer_list<Vector3> positions) {
    std::vector<u8> out;
    for (const Vector3& p : positions) {
        // The nines fill the channel before the position, so an export reading from the wrong
        // offset would show them in its text.
        f32 values[6] = {9, 9, 9, p.x, p.y, p.z};
        const u8* raw = reinterpret_cast<const u8*>(values);
        out.insert(out.end(), raw, raw + sizeof values);
    }
    return out;
}

class MeshExportTest : public ApplicationScriptTest {
protected:
    // Declared first because the two members below are built from its path. The variable is in
    // place before a test body calls start().
    TempDirectory data;
    ScopedEnvironmentVariable data_home{"XDG_DATA_HOME", data.path().c_str()};
    std::string folder = data / "korvalin/export";
};

TEST_F(MeshExportTest, UnitsAreWrittenAsObjTextIntoTheExportFolder) {
    Application& a = start();
    ASSERT_EQ(run("Application.new_world()"), "");
    World& world = *a.worlds()[0];
    const u16 narrow[3] = {0, 1, 2};
    // Reversed as well as wider, so that the second unit's face shows both the index size and the
    // order being kept.
    const u32 wide[3] = {2, 1, 0};
    // The translation sits in the last row, so x is doubled and then moved by 10: the vertex (1,
    // 0, 0) comes out as 12 0 0.5.
    Matrix4x4 moved = Matrix4x4::identity();
    moved.m[0][0] = 2.0f;
    moved.m[3][0] = 10.0f;
    moved.m[3][2] = 0.5f;
    TestUnit first(world, vertex_bytes({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), narrow, 3, false,
                   Matrix4x4::identity());
    TestUnit second(world, vertex_bytes({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), wide, 3, true, moved);
    TestUnit gone(world, vertex_bytes({{5, 5, 5}}), narrow, 0, false, Matrix4x4::identity());
    set_global("first", first.script_value());
    set_global("second", second.script_value());
    set_global("gone", gone.script_value());
    // Destroyed after its reference went to the script, so the list below holds a reference to a
    // unit that no longer exists.
    gone.destroy();

    ASSERT_EQ(run("Application.export_mesh_geometry('meshes/two.obj', "
                  "{ first, 'not a unit', gone, second })"),
              "");
    // The string and the destroyed unit are skipped and use up no vertex numbers. OBJ counts from
    // 1 across the file, so the second unit's indices 2, 1, 0 gain 1 and the 3 vertices before
    // them: 6 5 4.
    EXPECT_EQ(read_whole_file(folder + "/meshes/two.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\n"
                                                           "v 10 0 0.5\nv 12 0 0.5\nv 10 1 0.5\n"
                                                           "f 1 2 3\nf 6 5 4\n");

    // A single unit is accepted in place of a list.
    ASSERT_EQ(run("Application.export_mesh_geometry('one.obj', first)"), "");
    EXPECT_EQ(read_whole_file(folder + "/one.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
}

// Positions are read as three floats: a narrower position channel ending the vertex would have the
// last one read past the vertex data, so that mesh is left out.
TEST_F(MeshExportTest, AMeshWhoseLastPositionEndsPastItsDataIsLeftOut) {
    Application& a = start();
    ASSERT_EQ(run("Application.new_world()"), "");
    World& world = *a.worlds()[0];
    const u16 indices[3] = {0, 1, 2};
    // Without indices this unit adds its vertex but no face line.
    TestUnit kept(world, vertex_bytes({{1, 2, 3}}), indices, 0, false, Matrix4x4::identity());
    TestUnit narrow(world, vertex_bytes({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), indices, 3, false,
                    Matrix4x4::identity());
    narrow.geometry.layout.channels[0].type = 3; // 16 bytes, so the position starts at byte 16
    // Three floats from byte 16 end at byte 28 of a vertex, so for the third one the read would
    // end at 76 of 72 bytes.
    narrow.geometry.layout.channels[1].type = 6; // and ends the 24-byte vertex with 4 bytes
    set_global("kept", kept.script_value());
    set_global("narrow", narrow.script_value());
    ASSERT_EQ(run("Application.export_mesh_geometry('narrow.obj', { narrow, kept })"), "");
    EXPECT_EQ(read_whole_file(folder + "/narrow.obj"), "v 1 2 3\n");
}

TEST_F(MeshExportTest, PathsOutsideTheExportFolderAreRefused) {
    start();
    for (const char* path : {"", "/tmp/escape.obj", "\\\\server\\x.obj", "../escape.obj",
                             "meshes/../../escape.obj", "meshes\\..\\..\\escape.obj", ".."}) {
        SCOPED_TRACE(path);
        // Long brackets keep the backslashes as they are. A refused path raises a script error,
        // which run returns.
        std::string error =
            run(std::string("Application.export_mesh_geometry([[") + path + "]], {})");
        EXPECT_NE(error.find("must name a file inside the export folder"), std::string::npos)
            << error;
    }
    EXPECT_NE(run("Application.export_mesh_geometry(nil, {})"), "");
    // "../escape.obj" would land directly in korvalin, so the missing folder shows both that
    // nothing was written there and that refusal comes before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(data / "korvalin"));
    EXPECT_FALSE(std::filesystem::exists(data / "escape.obj"));

    // A name that only starts with two dots is an ordinary name.
    ASSERT_EQ(run("Application.export_mesh_geometry('..named.obj', {})"), "");
    // An empty list still writes a file, with nothing in it.
    EXPECT_EQ(read_whole_file(folder + "/..named.obj"), "");
}

// Links placed in the data folder beforehand must not let an export write, make folders or
// empty a file anywhere else; a failed export leaves no folder it made.
TEST_F(MeshExportTest, LinksOnTheWayRefuseTheExportAndNothingOutsideChanges) {
    namespace fs = std::filesystem;
    TempDirectory outside;
    write_whole_file(outside / "kept.txt", "kept");
    // In the last case the name has 254 characters, so it is the longer temporary name that fails,
    // after folders a and b are due.
    const struct {
        const char* name;
        const char* link;   // below the data folder
        const char* target; // below outside
        std::string path;   // exported
    } cases[] = {
        {"a linked folder", "korvalin/export/linked", "", "linked/x.obj"},
        {"a linked file", "korvalin/export/kept.obj", "kept.txt", "kept.obj"},
        {"a dangling link", "korvalin/export/dangling", "made", "dangling/x.obj"},
        {"a dangling file link", "korvalin/export/new.obj", "new.obj", "new.obj"},
        {"the export folder a link", "korvalin/export", "", "x.obj"},
        {"the engine folder a link", "korvalin", "", "export/x.obj"},
        {"a name too long for its temporary", nullptr, nullptr,
         "a/b/" + std::string(250, 'n') + ".obj"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's links without following them, so the files in outside stay.
        fs::remove_all(data / "korvalin");
        if (c.link) {
            fs::path link = fs::path(data.path()) / c.link;
            fs::create_directories(link.parent_path());
            // An empty target links to outside itself. The targets "made" and "new.obj" do not
            // exist, so an export that followed those links would create them there.
            fs::create_symlink(fs::path(outside.path()) / c.target, link);
        }
        test::LogCapture log;
        // Unlike a refused path, a failed write raises no script error and is only logged.
        ASSERT_EQ(run("Application.export_mesh_geometry([[" + c.path + "]], {})"), "");
        EXPECT_TRUE(log.contains("could not be written"));
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(outside.path()))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
        EXPECT_EQ(read_whole_file(outside / "kept.txt"), "kept");
        // Only the case without a link can check this, since in the others the test itself made
        // the korvalin entry.
        if (!c.link) {
            EXPECT_FALSE(fs::exists(data / "korvalin"));
        }
    }
}

} // namespace
} // namespace korvalin::test
