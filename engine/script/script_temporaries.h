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

#include "foundation/math_helpers.h"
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

void lua_push_vector3(LuaStack& stack, const Vector3& value);
void lua_push_quaternion(LuaStack& stack, const Quaternion& value);
void lua_push_matrix4x4(LuaStack& stack, const Matrix4x4& value);

} // namespace korvalin
