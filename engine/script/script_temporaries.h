// Script temporaries: vectors, quaternions and matrices that engine functions return to Lua as
// light userdata pointing into rings of LuaEnvironment, so returning them costs no Lua
// allocation and no garbage.
//
// A temporary is valid until the engine next calls into the script by name (call_global); that
// call marks every temporary handed out since the previous one stale: its tag becomes the
// kind's tag plus one and its first float +infinity. Within one call a ring reuses its oldest
// slot after capacity pushes, so a value a script still holds may change under it; scripts keep
// values longer in boxes. The rings belong to the environment; main thread only; pushing cannot
// fail.
#pragma once

#include "foundation/math/matrix.h"
#include "script/lua_stack.h"

namespace korvalin {

struct TempVector3 {
    u32 tag;
    f32 x, y, z;
};

struct TempQuaternion {
    u32 tag;
    f32 x, y, z, w;
};

struct TempMatrix4x4 {
    u32 tag;
    f32 v[16];
};

static_assert(sizeof(TempVector3) == 16 && sizeof(TempQuaternion) == 20 &&
              sizeof(TempMatrix4x4) == 68);

// One ring. A temporary with counter c lives in slot c % capacity; the live ones are those with
// read <= c < write. Both counters only grow and wrap at 2^32.
struct TempValuePool {
    i32 size = 0;     // the configured size
    i32 capacity = 0; // slots: twice the size
    void* slots = nullptr;
    u32 read = 0;
    u32 write = 0;

    u32 live_count() const { return write - read; }
};

class LuaEnvironment;

void lua_push_vector3(LuaStack& stack, const Vector3& value);
void lua_push_quaternion(LuaStack& stack, const Quaternion& value);
void lua_push_matrix4x4(LuaStack& stack, const Matrix4x4& value);
// The same for callers that already hold the environment: the math functions fetch it once per
// call rather than once per result.
void lua_push_vector3(LuaEnvironment& environment, lua_State* L, const Vector3& value);
void lua_push_quaternion(LuaEnvironment& environment, lua_State* L, const Quaternion& value);
void lua_push_matrix4x4(LuaEnvironment& environment, lua_State* L, const Matrix4x4& value);

enum class TempKind : u8 { none, vector3, quaternion, matrix4x4 };

// The kind of the temporary that pointer addresses, live or stale, or none. Decided by address
// alone (the start of a record inside one of the environment's rings), so nothing is read through
// a pointer that is no temporary: a unit reference, another engine object, a stray value.
TempKind temporary_kind(LuaEnvironment& environment, const void* pointer);
// The tag a temporary of L's environment at pointer carries (its kind's, or the kind's plus one
// once stale); 0 for any other value, which is never read: only a temporary's tag is read by
// readers of values of any kind.
u32 temporary_tag(lua_State* L, const void* pointer);
// The floats after the tag of the temporary of that kind at index of L's stack; null for any
// other value.
const f32* find_temporary_floats(lua_State* L, i32 index, TempKind kind);

} // namespace korvalin
