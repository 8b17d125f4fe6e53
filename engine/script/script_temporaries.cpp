/*
 * Hands vectors, quaternions and matrices to Lua as pointers to tagged records in three rings, and
 * recognises such pointers when they come back. Each push claims the next slot, writes the tag and
 * floats and pushes the record's address. Readers test the address against the rings before they
 * touch memory, so an unknown pointer is never read. Marking stale walks the records pushed since
 * the last marking and changes them in place, so their addresses are still recognised afterwards.
 */
#include "script/script_temporaries.h"

#include "script/lua_environment.h"
#include "script/script_type_tag.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace korvalin {

namespace {

// The ring must have a nonzero capacity. With 8 slots, counter 10 lands in slot 2 and overwrites
// what counter 2 wrote.
template <class Record> Record* next_record(TempValuePool& pool) {
    u32 slot = pool.write++ % u32(pool.capacity);
    return static_cast<Record*>(pool.slots) + slot;
}

template <class Record> void mark_stale(TempValuePool& pool, u32 stale_tag) {
    auto* records = static_cast<Record*>(pool.slots);
    // The unsigned difference stays right when write has wrapped past zero. With 8 slots, read 3
    // and write 20, read jumps to 12 and the loop marks counters 12 to 19.
    u32 capacity = u32(pool.capacity);
    // Past a full ring every slot is marked once; marking again would change nothing.
    if (pool.write - pool.read > capacity)
        pool.read = pool.write - capacity;
    constexpr f32 infinity = std::numeric_limits<f32>::infinity();
    for (; pool.read != pool.write; ++pool.read) {
        Record& record = records[pool.read % capacity];
        record.tag = stale_tag;
        // Every record starts with a 4-byte tag, so offset 4 is its first float, whichever type it
        // is.
        std::memcpy(reinterpret_cast<char*>(&record) + 4, &infinity, sizeof infinity);
    }
}

// The remainder test rejects addresses inside a record: in a ring of 16-byte records offset 32
// passes and 36 fails. A ring of capacity 0 contains nothing.
template <class Record> bool in_ring(const TempValuePool& pool, uintptr_t address) {
    auto first = reinterpret_cast<uintptr_t>(pool.slots);
    uintptr_t offset = address - first; // wraps to a huge value below the ring
    return offset < uintptr_t(pool.capacity) * sizeof(Record) && offset % sizeof(Record) == 0;
}

} // namespace

void lua_push_vector3(LuaEnvironment& environment, lua_State* L, const Vector3& value) {
    TempVector3* record = next_record<TempVector3>(environment.vector_pool());
    *record = {script_type_tag::vector3, value.x, value.y, value.z};
    lua_pushlightuserdata(L, record);
}

void lua_push_quaternion(LuaEnvironment& environment, lua_State* L, const Quaternion& value) {
    TempQuaternion* record = next_record<TempQuaternion>(environment.quaternion_pool());
    *record = {script_type_tag::quaternion, value.x, value.y, value.z, value.w};
    lua_pushlightuserdata(L, record);
}

void lua_push_matrix4x4(LuaEnvironment& environment, lua_State* L, const Matrix4x4& value) {
    TempMatrix4x4* record = next_record<TempMatrix4x4>(environment.matrix_pool());
    record->tag = script_type_tag::matrix4x4;
    std::memcpy(record->v, value.m, sizeof record->v);
    lua_pushlightuserdata(L, record);
}

void lua_push_vector3(LuaStack& stack, const Vector3& value) {
    lua_push_vector3(*LuaEnvironment::from_state(stack.L), stack.L, value);
}

void lua_push_quaternion(LuaStack& stack, const Quaternion& value) {
    lua_push_quaternion(*LuaEnvironment::from_state(stack.L), stack.L, value);
}

void lua_push_matrix4x4(LuaStack& stack, const Matrix4x4& value) {
    lua_push_matrix4x4(*LuaEnvironment::from_state(stack.L), stack.L, value);
}

TempKind temporary_kind(LuaEnvironment& environment, const void* pointer) {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    if (in_ring<TempVector3>(environment.vector_pool(), address))
        return TempKind::vector3;
    if (in_ring<TempQuaternion>(environment.quaternion_pool(), address))
        return TempKind::quaternion;
    if (in_ring<TempMatrix4x4>(environment.matrix_pool(), address))
        return TempKind::matrix4x4;
    return TempKind::none;
}

u32 temporary_tag(lua_State* L, const void* pointer) {
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    if (!environment || temporary_kind(*environment, pointer) == TempKind::none)
        return 0;
    // The address is now known to be the start of a record, where the tag lies.
    u32 tag;
    std::memcpy(&tag, pointer, sizeof tag);
    return tag;
}

// The kind comes from the address and not the tag, so a stale temporary is accepted too, and its
// first float then reads as infinity.
const f32* find_temporary_floats(lua_State* L, i32 index, TempKind kind) {
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    const void* pointer = lua_touserdata(L, index);
    if (temporary_kind(*LuaEnvironment::from_state(L), pointer) != kind)
        return nullptr;
    return reinterpret_cast<const f32*>(static_cast<const u8*>(pointer) + sizeof(u32));
}

void LuaEnvironment::mark_temporaries_stale() {
    mark_stale<TempVector3>(vector_pool_, script_type_tag::vector3 + 1);
    mark_stale<TempMatrix4x4>(matrix_pool_, script_type_tag::matrix4x4 + 1);
    mark_stale<TempQuaternion>(quaternion_pool_, script_type_tag::quaternion + 1);
}

} // namespace korvalin
