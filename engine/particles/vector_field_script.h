// VectorField: the script table that puts field programs into a world's vector fields and samples
// them. Scripts get a field from World.vector_field as a handle (script_handle.h) and pass it
// first:
//
//   add(field, resource, parameters?, settings?)          the new entry's id, or nil
//   change(field, id, resource, parameters?, settings?)   the entry keeps its start time
//   remove(field, id)
//   evaluate(field, point | {points})                     a Vector3, or a new table of them
//
// The program is a copy of the "vector_field" resource with the parameters written into its
// variables; the resource itself is never written. A parameter that is neither a number, a
// vector nor a quaternion leaves its variable as the resource has it.
//
// Main thread only. Failure: a first argument that no live world holds as a field, a resource
// name that is not a string, an id that is not a number or a point that is not a vector raises a
// Lua error naming the function. An absent resource, a refused program or no memory is logged and
// makes add return nil and change do nothing; an unknown id changes nothing.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace korvalin {

class LuaEnvironment;
struct VectorFieldSettings;

void register_vector_field_script_api(LuaEnvironment& environment);

// The four lanes a parameter value gives: a number n (n, n, n, n), a vector (x, y, z, 0), a
// quaternion (x, y, z, w). False, with lanes unchanged, for any other value.
bool read_vector4_argument(lua_State* L, i32 index, f32* lanes);

// The box and duration of the settings table at index: "min" and "max" (a vector, or a number n
// for (n, n, n)) and "duration" (seconds). Anything missing or of another kind, the whole table
// included, keeps the defaults: everywhere, for ever (1e37).
void read_vector_field_settings(lua_State* L, i32 index, VectorFieldSettings& settings);

} // namespace korvalin
