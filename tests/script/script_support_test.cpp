/*
 * Checks four helpers used around scripts: naming the kind of a Lua value, finding a text by its
 * id, resizing a block and opening a web address. Only the first needs a Lua environment and runs
 * on ScriptFixture; the others bring their own data. The last one replaces the process's URL
 * opener with a recorder and puts the previous one back.
 */
#include "platform/os/url_opener.h"
#include "script/script_handle.h"
#include "script/script_support.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"
#include "tests/script/script_fixture.h"

#include <cstring>

namespace korvalin::test {
namespace {

using ScriptSupportTest = ScriptFixture;

TEST_F(ScriptSupportTest, TypeNamesFollowTheValueConventions) {
    // Has to exist before the rows run: one of them fetches it from the registry to use as a
    // metatable.
    environment->get_or_create_table("Flock");
    lua_pop(L, 1);
    // The handle word directly follows the tag, which is why the camera row can pass the struct's
    // address plus one u32 as the place of its handle.
    struct {
        u32 tag = script_type_tag::camera;
        u32 script_handle = no_script_handle;
    } camera;
    // A bare pointer is never read, whatever it points at: only temporaries and handles name a
    // kind.
    u32 bare_camera = script_type_tag::camera;
    // Each row pushes one value with a lambda that captures nothing, so that it converts to a
    // plain function pointer; what it needs comes in through data.
    const struct {
        void (*push)(lua_State*, void*);
        void* data;
        const char* name;
    } cases[] = {
        {[](lua_State* L, void*) { lua_pushnumber(L, 1); }, nullptr, "number"},
        {[](lua_State* L, void*) {
             lua_newuserdata(L, 4);
             lua_getfield(L, LUA_REGISTRYINDEX, "Flock");
             lua_setmetatable(L, -2);
         },
         nullptr, "Flock"},
        {[](lua_State* L, void*) {
             lua_newuserdata(L, 4);
             // A metatable without a registered name says nothing about the type, so the value is
             // reported like one that has no metatable.
             lua_newtable(L);
             lua_setmetatable(L, -2);
         },
         nullptr, "unknown full userdata"},
        {[](lua_State* L, void*) { lua_newuserdata(L, 4); }, nullptr, "unknown full userdata"},
        {[](lua_State* L, void*) { lua_pushlightuserdata(L, nullptr); }, nullptr, "nullptr"},
        {[](lua_State* L, void*) { lua_pushlightuserdata(L, reinterpret_cast<void*>(7)); }, nullptr,
         "Unit"},
        {[](lua_State* L, void* p) {
             push_script_handle(L, script_type_tag::camera, p, static_cast<u32*>(p) + 1);
         },
         &camera, "Camera"},
        {[](lua_State* L, void*) {
             LuaStack stack(L);
             lua_push_quaternion(stack, Quaternion{0, 0, 0, 1});
             // Going stale keeps the kind recognisable: the name only gains a prefix.
             LuaEnvironment::from_state(L)->mark_temporaries_stale();
         },
         nullptr, "Stale Quaternion"},
        {[](lua_State* L, void* p) { lua_pushlightuserdata(L, p); }, &bare_camera,
         "unknown light userdata"},
    };
    LuaStack stack(L);
    for (const auto& c : cases) {
        c.push(L, c.data);
        EXPECT_STREQ(script_type_name(stack, -1), c.name);
        // Asking for the name must leave the stack as it was, with just the row's value on it.
        EXPECT_EQ(stack.count(), 1) << c.name;
        lua_pop(L, 1);
    }
    // camera is a local, so its handle is retired before the memory it refers to goes away.
    retire_script_handle(camera.script_handle);
}

TEST(ScriptSupport, LocalizerLookupFindsSortedIds) {
    // u32 unused, u32 count, {id, offset} sorted by id (unsigned), then the texts.
    std::vector<u32> words = {0, 3, 5, 32, 0x80000000u, 38, 0xF0000000u, 44};
    // The eight words fill 32 bytes, where the first text starts. Each text takes five letters and
    // a terminator, which gives the offsets 32, 38 and 44.
    std::vector<char> resource(words.size() * 4);
    std::memcpy(resource.data(), words.data(), resource.size());
    for (const char* text : {"five.", "high.", "top."})
        resource.insert(resource.end(), text, text + std::strlen(text) + 1);
    EXPECT_STREQ(localizer_lookup(resource.data(), 5), "five.");
    // Read as signed, this id would be negative and sort before 5, so a signed comparison would
    // miss it.
    EXPECT_STREQ(localizer_lookup(resource.data(), 0x80000000u), "high.");
    EXPECT_STREQ(localizer_lookup(resource.data(), 0xF0000000u), "top.");
    EXPECT_EQ(localizer_lookup(resource.data(), 6), nullptr);
}

TEST(ScriptSupport, ReallocateCopiesTheSmallerSize) {
    TestAllocator allocator;
    char* block = static_cast<char*>(allocator_reallocate(allocator, nullptr, 0, 4, 4));
    std::memcpy(block, "abc", 4);
    // An unchanged size gives back the same block.
    EXPECT_EQ(allocator_reallocate(allocator, block, 4, 4, 4), block);
    block = static_cast<char*>(allocator_reallocate(allocator, block, 4, 64, 4));
    EXPECT_STREQ(block, "abc");
    block = static_cast<char*>(allocator_reallocate(allocator, block, 64, 2, 4));
    // Two bytes have no room for the terminator, so they are compared by length.
    EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
    // One block is left after all the moves, so each of them freed the block it copied from.
    EXPECT_EQ(allocator.live_blocks, 1u);
    allocator.deallocate(block);
}

// Lives outside the test because the recorder lambda captures nothing.
std::vector<std::string> opened;

TEST(ScriptSupport, OnlyWebAddressesAreOpened) {
    os::UrlOpener previous = os::set_url_opener([](const char* url) {
        opened.push_back(url);
        return true;
    });
    for (const char* url : {"https://example.com/a b", "http://x", "file:///etc/passwd",
                            "javascript:alert(1)", "-http://", "", "HTTP://upper"})
        open_url_in_browser(url);
    open_url_in_browser(nullptr);
    os::set_url_opener(previous);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a b", "http://x"}));
}

} // namespace
} // namespace korvalin::test
