/*
 * Helpers between Lua and the engine: naming a value's type, copying values between Lua and
 * ConfigValue trees, and a few that stand alone. Conversion from Lua is one recursive walk, in
 * which to_config_value and table_to_config_value call each other and share a ConversionPath of
 * the open tables and the keys leading through them. Strict and lenient conversions take the same
 * walk; the presence of a fault buffer decides whether a refused value stops it or is passed over.
 * Key steps made during the walk become the readable path in the fault text.
 */
#include "script/script_support.h"

#include "platform/os/url_opener.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvalin {

// A full userdata is named by searching the registry for the string key whose value is its
// metatable. A light userdata is told apart by its value alone where possible: null, then odd,
// then a handle, and only then is it looked up among the temporaries.
const char* script_type_name(LuaStack& stack, i32 index) {
    lua_State* L = stack.L;
    i32 at = stack.index(index);
    i32 type = lua_type(L, at);
    if (type == LUA_TUSERDATA) {
        if (!lua_getmetatable(L, at))
            return "unknown full userdata";
        i32 metatable = lua_gettop(L);
        const char* name = "unknown full userdata";
        // Script tables are registered under their names; other registry keys are skipped.
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX)) {
            bool found = lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, metatable);
            lua_pop(L, 1);
            if (found) {
                // The key is already a string, so lua_tostring does not change it in place, and
                // the registry still holds it after the pop, which keeps name valid.
                name = lua_tostring(L, -1);
                lua_pop(L, 1);
                break;
            }
        }
        lua_settop(L, metatable - 1);
        return name;
    }
    if (type != LUA_TLIGHTUSERDATA)
        return lua_typename(L, type);
    const void* pointer = lua_touserdata(L, at);
    if (!pointer)
        return "nullptr";
    if (uintptr_t(pointer) & 1)
        return "Unit";
    // A handle names its kind whether or not its record still lives, as a unit's value does.
    if (is_script_handle(pointer)) {
        const char* name = script_type_tag_name(script_handle_tag(pointer));
        return name ? name : "unknown light userdata";
    }
    // Of a bare pointer only a temporary's tag is read: any other may be stale or forged.
    const char* name = script_type_tag_name(temporary_tag(stack.L, pointer));
    return name ? name : "unknown light userdata";
}

namespace {

// Limits both directions and sizes the arrays of ConversionPath. Going to Lua, a value 128 levels
// below the root is still pushed and one at level 129 becomes nil.
constexpr i32 max_conversion_depth = 128;
// Array keys above this are skipped rather than growing an array of nils without bound.
constexpr lua_Number max_array_key = 1 << 24;

// Pushes exactly one value on every path, because the callers store whatever is on top. A nil
// pushed for too deep a value leaves a hole in an array and no member in an object.
void push_config_value(lua_State* L, const ConfigValue& value, i32 depth) {
    if (depth > max_conversion_depth || !lua_checkstack(L, 3)) {
        lua_pushnil(L);
        return;
    }
    switch (value.kind()) {
    case ConfigKind::nil:
        lua_pushnil(L);
        break;
    case ConfigKind::boolean:
        lua_pushboolean(L, value.as_bool());
        break;
    case ConfigKind::integer:
        lua_pushinteger(L, value.as_int());
        break;
    case ConfigKind::number:
        lua_pushnumber(L, value.as_float());
        break;
    case ConfigKind::string:
    case ConfigKind::bytes:
        // Pushed with its length, so zero bytes inside the data are kept.
        lua_pushlstring(L, value.text(), value.text_length());
        break;
    case ConfigKind::array: {
        const Array<ConfigValue>& elements = *value.array();
        lua_createtable(L, i32(elements.size()), 0);
        for (u32 i = 0; i < elements.size(); ++i) {
            push_config_value(L, elements[i], depth + 1);
            lua_rawseti(L, -2, i32(i) + 1);
        }
        break;
    }
    case ConfigKind::object: {
        lua_newtable(L);
        const ConfigObject& members = *value.object();
        for (auto member = members.begin(); member != members.end(); ++member) {
            lua_pushlstring(L, member->key.c_str(), member->key.length());
            push_config_value(L, member->value, depth + 1);
            lua_rawset(L, -3);
        }
        break;
    }
    }
}

// The components of a live temporary of that tag, as an object of numbers.
bool temporary_to_config_value(lua_State* L, const void* pointer, u32 tag, u32 count,
                               ConfigValue& out) {
    static const char* const names[] = {"x", "y", "z", "w"};
    // The tag is matched before the memory is read, and a mismatch leaves out untouched so that
    // the caller can try another tag.
    if (temporary_tag(L, pointer) != tag)
        return false;
    out.make_object();
    for (u32 i = 0; i < count; ++i) {
        f32 component;
        // The components follow a 4-byte tag, so x is at byte 4, z at 12 and w at 16.
        std::memcpy(&component, static_cast<const char*>(pointer) + 4 + 4 * i, sizeof component);
        config_value_set_number(out.member(names[i]), component);
    }
    return true;
}

// The tables being converted, outermost first, and the keys that lead through them. A table met
// again among them is a cycle: it has no tree form, and following it would copy the cycle once
// per path that reaches it, which grows exponentially as soon as a table holds two references
// back up.
struct ConversionPath {
    // Entries below depth are in use: steps[i] is the key being followed inside tables[i].
    const void* tables[max_conversion_depth];
    KeyStep steps[max_conversion_depth];
    i32 depth = 0;
    // Strict conversions stop at the first value without a faithful form and describe it here;
    // lenient ones (no fault buffer) leave it out.
    char* fault = nullptr;
    u32 fault_capacity = 0;
    bool failed = false;

    // Looks only at the tables now open, so a table referenced twice side by side is converted
    // twice and not taken for a cycle.
    bool holds(const void* table) const {
        for (i32 i = 0; i < depth; ++i)
            if (tables[i] == table)
                return true;
        return false;
    }

    // "what at a.b[2]", the path made of the first count steps; true when strict.
    bool refuse(i32 count, const char* what) {
        if (!fault)
            return false;
        // The conversion fails even when the text does not fit. snprintf returns the length it
        // wanted, so a cut message gets no path appended.
        failed = true;
        i32 at = std::snprintf(fault, fault_capacity, "%s at ", what);
        if (at >= 0 && u32(at) < fault_capacity)
            format_key_path(steps, count, fault + at, fault_capacity - u32(at));
        return true;
    }
};

// index must be absolute, since the conversion pushes values while it still reads from it.
void to_config_value(lua_State* L, i32 index, ConfigValue& out, ConversionPath& path);

// The caller has already put this table on the path, so path.depth is at least 1. The stack is
// back at its entry height on return, after a refusal too.
void table_to_config_value(lua_State* L, i32 index, ConfigValue& out, ConversionPath& path) {
    i32 top = lua_gettop(L);
    bool object = false;
    lua_pushnil(L);
    // The first key lua_next yields decides the form: a string makes an object, any other key an
    // array. An empty table becomes an array.
    if (lua_next(L, index)) {
        object = lua_type(L, -2) == LUA_TSTRING;
        lua_settop(L, top);
    }
    if (object)
        out.make_object();
    else
        out.make_array();
    KeyStep& step = path.steps[path.depth - 1];
    char what[96];
    lua_pushnil(L);
    // The failure is tested before lua_next, so a refusal anywhere below ends every enclosing loop
    // without visiting another key.
    while (!path.failed && lua_next(L, index)) {
        i32 value = top + 2;
        i32 key_type = lua_type(L, top + 1);
        if (object) {
            if (key_type == LUA_TSTRING || key_type == LUA_TNUMBER) {
                // The text of a copy: converting the key itself would derail lua_next.
                lua_pushvalue(L, top + 1);
                lua_tostring(L, -1); // a number key names its member by its text
                // step.text points into the copied string, which stays on the stack until the
                // lua_settop below, so it is valid throughout the nested conversion and any fault
                // text written there.
                step = key_step(L, -1);
                to_config_value(L, value, out.member(step.text), path);
            } else {
                std::snprintf(what, sizeof what, "a key that is neither a string nor a number (%s)",
                              lua_typename(L, key_type));
                // The count leaves out this table's own step, which still holds the previous key
                // or nothing, so the path names the table that has the bad key.
                path.refuse(path.depth - 1, what);
            }
        } else {
            // A key that is not a number reads as 0, which fails the range test below, so one
            // branch refuses both cases.
            lua_Number key = key_type == LUA_TNUMBER ? lua_tonumber(L, top + 1) : 0;
            if (key >= 1 && key <= max_array_key && key == std::floor(key)) {
                step = {nullptr, 0, u32(key), false};
                // Lua key 1 becomes element 0.
                to_config_value(L, value, out.element(u32(key) - 1), path);
            } else {
                // Keys such as 0, 1.5 and 16777217 end here, as do all keys that are not numbers.
                std::snprintf(what, sizeof what, "a key that is not an array index (%s)",
                              lua_typename(L, key_type));
                path.refuse(path.depth - 1, what);
            }
        }
        // Keeps only the key, which the next lua_next needs on top.
        lua_settop(L, top + 1);
    }
    lua_settop(L, top);
}

void to_config_value(lua_State* L, i32 index, ConfigValue& out, ConversionPath& path) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        out.reset();
        break;
    case LUA_TBOOLEAN:
        out.set_bool(lua_toboolean(L, index));
        break;
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, index);
        // Whole numbers in the i32 range become integers: 3.0 is stored as 3, while 2147483648
        // goes to the last branch as an f32. Infinity passes the floor test but not the range, and
        // NaN fails the first comparison.
        if (n == std::floor(n) && n >= -2147483648.0 && n <= 2147483647.0)
            out.set_int(i32(n));
        else if (!std::isfinite(n) && path.refuse(path.depth, "a NaN or infinite number"))
            break;
        else
            config_value_set_number(out, f32(n));
        break;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        out.set_string(text, u32(length));
        break;
    }
    case LUA_TLIGHTUSERDATA: {
        const void* pointer = lua_touserdata(L, index);
        // Light userdata that is neither a live vector3 nor a live quaternion leaves out as it
        // was.
        if (!temporary_to_config_value(L, pointer, script_type_tag::vector3, 3, out))
            temporary_to_config_value(L, pointer, script_type_tag::quaternion, 4, out);
        break;
    }
    case LUA_TTABLE: {
        const void* table = lua_topointer(L, index);
        // The cycle test comes before the depth test, so a cycle met at the limit is still
        // reported as a cycle. The depth test keeps the write below inside the arrays, whose last
        // index is 127.
        if (path.holds(table))
            path.refuse(path.depth, "a table that holds itself (a cycle)");
        else if (path.depth == max_conversion_depth)
            path.refuse(path.depth, "tables nested deeper than 128 levels");
        else if (!lua_checkstack(L, 4))
            path.refuse(path.depth, "tables nested deeper than the Lua stack allows");
        else {
            // Added before the descent so that a table holding itself directly is found too.
            path.tables[path.depth++] = table;
            table_to_config_value(L, index, out, path);
            --path.depth;
        }
        break;
    }
    default:
        break; // functions, full userdata and threads leave out as it was
    }
}

void convert(LuaStack& stack, i32 index, ConfigValue& out, ConversionPath& path) {
    i32 at = stack.index(index);
    // A relative index is made absolute before anything is pushed: with four values on the stack,
    // -1 becomes 4.
    if (at < 0)
        at = lua_gettop(stack.L) + at + 1;
    i32 top = lua_gettop(stack.L);
    to_config_value(stack.L, at, out, path);
    lua_settop(stack.L, top);
}

} // namespace

void config_value_to_lua(LuaStack& stack, const ConfigValue& value) {
    push_config_value(stack.L, value, 0);
}

void lua_to_config_value(LuaStack& stack, i32 index, ConfigValue& out) {
    ConversionPath path;
    convert(stack, index, out, path);
}

// fault must not be null, since its presence is what makes the conversion strict. It is written
// only on failure, when out may hold the part converted before the stop.
bool lua_to_config_value_strict(LuaStack& stack, i32 index, ConfigValue& out, char* fault,
                                u32 capacity) {
    ConversionPath path;
    path.fault = fault;
    path.fault_capacity = capacity;
    convert(stack, index, out, path);
    return !path.failed;
}

// Steps a, b and 2 give "a.b[2]". A bracketed step shows its text in brackets without a dot.
void format_key_path(const KeyStep* steps, i32 count, char* out, u32 capacity) {
    if (capacity == 0)
        return;
    out[0] = 0;
    if (count == 0)
        std::snprintf(out, capacity, "the top level");
    u32 at = 0;
    for (i32 i = 0; i < count && at < capacity; ++i) {
        const KeyStep& step = steps[i];
        i32 n = !step.text       ? std::snprintf(out + at, capacity - at, "[%u]", step.index)
                : step.bracketed ? std::snprintf(out + at, capacity - at, "[%s]", step.text)
                                 : std::snprintf(out + at, capacity - at, "%s%.*s",
                                                 i > 0 ? "." : "", int(step.length), step.text);
        // Adds the length snprintf wanted, so a cut step moves at past capacity and ends the loop.
        // With capacity 4, the steps a, b and 2 leave "a.b": at goes 1, 3, 6.
        at += n > 0 ? u32(n) : 0;
    }
}

// Whole numbers from 1 to 4294967295 become an index and strings their own text. Anything else
// shows its type: 0 and 1.5 give [number], true gives [boolean]. The text belongs to the Lua
// string, which must stay reachable while the step is used.
KeyStep key_step(lua_State* L, i32 index) {
    i32 type = lua_type(L, index);
    if (type == LUA_TNUMBER) {
        lua_Number key = lua_tonumber(L, index);
        if (key >= 1 && key <= 4294967295.0 && key == std::floor(key))
            return {nullptr, 0, u32(key), false};
    }
    if (type == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return {text, length, 0, false};
    }
    return {lua_typename(L, type), 0, 0, true};
}

// The prefix test is case-sensitive, and null or a URL of another scheme, such as file:, does
// nothing.
void open_url_in_browser(const char* url) {
    if (url && (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0))
        os::open_url(url);
}

// The resource holds an entry count at byte 4 and, from byte 8, pairs of id and text offset. The
// search needs them in ascending id order. With ids 10, 20 and 30, a search for 30 reads entry 1
// at byte 16, then finds entry 2. The offset counts from the resource's start, and the result
// points into the resource, so it lives no longer than that.
const char* localizer_lookup(const void* resource, u32 id) {
    const char* base = static_cast<const char*>(resource);
    u32 count;
    std::memcpy(&count, base + 4, sizeof count);
    u32 low = 0, high = count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        u32 entry[2];
        std::memcpy(entry, base + 8 + u64(middle) * 8, sizeof entry);
        if (entry[0] == id)
            return base + entry[1];
        if (entry[0] < id)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

// Contents move by memcpy, so the block must hold plain bytes. An unchanged size returns the old
// block without looking at alignment.
void* allocator_reallocate(Allocator& allocator, void* old, u64 old_size, u64 new_size,
                           u32 alignment) {
    if (!old)
        return allocator.allocate(new_size, alignment).pointer;
    if (old_size == new_size)
        return old;
    // The new block is obtained before the old one is freed, so when allocation fails the caller
    // still owns old with its contents intact.
    void* block = allocator.allocate(new_size, alignment).pointer;
    if (!block)
        return nullptr;
    // Copies the smaller size: growing from 64 to 256 bytes copies 64 and leaves the rest unset,
    // and shrinking from 256 to 64 also copies 64.
    std::memcpy(block, old, old_size < new_size ? old_size : new_size);
    allocator.deallocate(old);
    return block;
}

} // namespace korvalin
