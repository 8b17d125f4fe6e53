#include "script/script_handle.h"

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "script/script_type_tag.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <lua.hpp>

namespace korvalin {

namespace {

// A value is (((generation << 18 | slot) << 5 | kind) << 2 | 2): 41 bits, which every build of
// the Lua runtime keeps as a light userdata. The kind rides in the value so that a stale handle
// still says what it was.
constexpr u32 slot_bits = 18;
constexpr u32 slot_count = (1u << slot_bits) - 1;
constexpr u32 kind_bits = 5;
constexpr u32 last_generation = 0xFFFF;
constexpr uintptr_t handle_mark = 2;

constexpr u32 kind_tags[] = {0,
                             script_type_tag::actor,
                             script_type_tag::mover,
                             script_type_tag::vehicle,
                             script_type_tag::level,
                             script_type_tag::vector_field,
                             script_type_tag::camera,
                             script_type_tag::light,
                             script_type_tag::mesh_object,
                             script_type_tag::line_object,
                             script_type_tag::shading_environment,
                             script_type_tag::gui,
                             script_type_tag::viewport,
                             script_type_tag::navigation_mesh,
                             script_type_tag::lod_object,
                             script_type_tag::material,
                             script_type_tag::terrain,
                             script_type_tag::overlap_request,
                             script_type_tag::animation_curves_resource,
                             script_type_tag::animation_resource};
static_assert(std::size(kind_tags) <= 1u << kind_bits);

// The kind index of a handled tag; 0 for any other.
u32 kind_of(u32 tag) {
    for (u32 k = 1; k < std::size(kind_tags); ++k)
        if (kind_tags[k] == tag)
            return k;
    return 0;
}

// Kinds whose records are resources' bytes, whose handles the resource list keeps.
bool resource_kind(u32 tag) {
    return tag == script_type_tag::animation_curves_resource ||
           tag == script_type_tag::animation_resource;
}

struct HandleSlot {
    void* record; // null while free, and for good once its generations ran out
    u32 tag;      // the record's kind while live, the next free slot while free
    u32 generation;
};

// Zero-initialised, so it costs nothing until slots are used.
struct HandleTable {
    HandleSlot slots[slot_count];
    u32 used; // slots ever handed out, from 0
    u32 live;
};

HandleTable table;
u32 first_free = no_script_handle;

// The handles of resources held by scripts, in no order: few, so searched through. Made at the
// first push and freed when the last one retires, so that it holds nothing while none is held.
struct ResourceHandle {
    const void* resource;
    u32 handle;
};
PodArray<ResourceHandle>* resource_handles = nullptr;

void* encode(u32 slot) {
    const HandleSlot& s = table.slots[slot];
    u64 value = ((u64(s.generation) << slot_bits | slot) << kind_bits | kind_of(s.tag)) << 2;
    return reinterpret_cast<void*>(uintptr_t(value | handle_mark));
}

struct Decoded {
    u32 slot;
    u32 generation;
    u32 tag;
};

// What a handle value says; false for a value that is no handle.
bool decode(const void* value, Decoded& out) {
    auto bits = u64(reinterpret_cast<uintptr_t>(value));
    if ((bits & 3) != handle_mark || bits >> (2 + kind_bits + slot_bits + 16) != 0)
        return false;
    bits >>= 2;
    u32 kind = u32(bits) & ((1u << kind_bits) - 1);
    bits >>= kind_bits;
    out.slot = u32(bits) & slot_count;
    out.generation = u32(bits >> slot_bits);
    if (kind == 0 || kind >= std::size(kind_tags) || out.slot >= table.used)
        return false;
    out.tag = kind_tags[kind];
    return true;
}

} // namespace

void push_script_handle(lua_State* L, u32 tag, void* record, u32* field) {
    if (!record) {
        lua_pushnil(L);
        return;
    }
    u32& handle = *field;
    if (handle == no_script_handle) {
        if (kind_of(tag) == 0)
            luaL_error(L, "%s has no script handle.", script_type_tag_name(tag));
        u32 slot = first_free;
        if (slot != no_script_handle)
            first_free = table.slots[slot].tag;
        else if (table.used < slot_count)
            slot = table.used++;
        else
            luaL_error(L, "Too many engine objects held by scripts: all %d handles are in use.",
                       int(slot_count));
        table.slots[slot].record = record;
        table.slots[slot].tag = tag;
        ++table.live;
        handle = slot;
    }
    lua_pushlightuserdata(L, encode(handle));
}

void push_script_pointer(lua_State* L, void* pointer) {
    if (!pointer) {
        lua_pushnil(L);
        return;
    }
    // An engine pointer, so its tag may be read (a unit's value is odd: it has none).
    u32 tag = 0;
    if ((reinterpret_cast<uintptr_t>(pointer) & 3) == 0)
        std::memcpy(&tag, pointer, sizeof tag);
    if (kind_of(tag) == 0) {
        lua_pushlightuserdata(L, pointer);
        return;
    }
    if (resource_kind(tag)) {
        push_script_resource(L, tag, pointer);
        return;
    }
    // The handle field follows the tag in every handled record.
    u32 handle;
    std::memcpy(&handle, static_cast<u8*>(pointer) + sizeof tag, sizeof handle);
    push_script_handle(L, tag, pointer, &handle);
    std::memcpy(static_cast<u8*>(pointer) + sizeof tag, &handle, sizeof handle);
}

void push_script_resource(lua_State* L, u32 tag, const void* resource) {
    if (!resource) {
        lua_pushnil(L);
        return;
    }
    if (resource_handles) {
        for (const ResourceHandle& held : *resource_handles) {
            if (held.resource == resource && table.slots[held.handle].tag == tag) {
                lua_pushlightuserdata(L, encode(held.handle));
                return;
            }
        }
    }
    if (!resource_handles)
        resource_handles =
            make_object<PodArray<ResourceHandle>>(default_allocator(), default_allocator());
    u32 handle = no_script_handle;
    push_script_handle(L, tag, const_cast<void*>(resource), &handle);
    u32 before = resource_handles ? resource_handles->size() : 0;
    if (resource_handles)
        resource_handles->push_back({resource, handle});
    if (!resource_handles || resource_handles->size() == before) {
        retire_script_handle(handle);
        luaL_error(L, "Out of memory for the handle of a %s.", script_type_tag_name(tag));
    }
}

void retire_script_resource(const void* resource) {
    if (!resource_handles)
        return;
    PodArray<ResourceHandle>& held = *resource_handles;
    for (u32 i = 0; i < held.size();) {
        if (held[i].resource != resource) {
            ++i;
            continue;
        }
        retire_script_handle(held[i].handle);
        held[i] = held.back();
        held.pop_back();
    }
    if (held.empty()) {
        delete_object(default_allocator(), resource_handles);
        resource_handles = nullptr;
    }
}

void* script_handle_record(lua_State* L, int index, u32 tag) {
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    return script_handle_record(lua_touserdata(L, index), tag);
}

void* script_handle_record(const void* value, u32 tag) {
    Decoded d;
    if (!decode(value, d) || d.tag != tag)
        return nullptr;
    const HandleSlot& s = table.slots[d.slot];
    return s.record && s.generation == d.generation && s.tag == tag ? s.record : nullptr;
}

bool is_script_handle(const void* value) {
    return (reinterpret_cast<uintptr_t>(value) & 3) == handle_mark;
}

u32 script_handle_tag(const void* value, bool* live) {
    Decoded d;
    bool found = decode(value, d);
    if (live)
        *live = found && script_handle_record(value, d.tag) != nullptr;
    return found ? d.tag : 0;
}

void retire_script_handle(u32& handle) {
    if (handle == no_script_handle)
        return;
    HandleSlot& s = table.slots[handle];
    s.record = nullptr;
    --table.live;
    // A slot whose generations ran out stays out of the free list, so that no value a script
    // kept can ever name a record again.
    if (s.generation != last_generation) {
        ++s.generation;
        s.tag = first_free;
        first_free = handle;
    }
    handle = no_script_handle;
}

u32 live_script_handle_count() {
    return table.live;
}

} // namespace korvalin
