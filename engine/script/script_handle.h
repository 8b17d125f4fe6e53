// Script handles: how scripts hold engine records that come and go while a script may keep them
// (actors, movers, vehicles, levels, vector fields, cameras, lights, meshes, line objects, shading
// environments, guis, viewports, navigation meshes, LOD objects, materials, terrains, overlap
// requests, and the animation clips and curves resources they are given): not as the record's
// address but as a generation-checked handle, a light userdata whose value holds a slot,
// its generation and the kind, ending in binary 10. The value is neither a pointer (those are
// 4-aligned) nor a unit (those are odd), so no reader mistakes one for the other and nothing is
// ever read through it.
//
// A record that scripts may hold starts with its u32 type tag (script_type_tag.h) followed by a
// u32 script_handle field, no_script_handle until the record is first pushed. Pushing makes the
// handle: a slot of one process-wide table that keeps the record's address and tag and a
// generation. A resource's bytes are the resource manager's and have no handle field: the table
// keeps its handle beside it, found by its address, and the manager tells of every resource it
// destroys (retire_script_resource). Whoever frees the record calls retire_script_handle first;
// the slot's generation
// moves on, so every copy of the handle a script kept resolves to nothing from then on, and the
// record made next at the same address gets a handle of its own. A slot whose generation would
// wrap is never used again, so a handle is never answered by a later record.
//
// Main thread only, like the Lua state; the table serves every Lua state of the process. Failure:
// pushing raises a Lua error when all 262,143 slots hold live records (never seen short of a
// leak), or when the list of resources' handles cannot grow; resolving never fails, it answers
// null.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace korvalin {

inline constexpr u32 no_script_handle = 0xFFFFFFFFu;

// Pushes the handle of the record whose handle field is *handle (made now when it has none); tag
// is the record's kind. A null record pushes nil.
void push_script_handle(lua_State* L, u32 tag, void* record, u32* handle);
// The same for a record of any handled kind, by its tag and its handle field.
template <class Record> void push_script_record(lua_State* L, Record* record) {
    push_script_handle(L, record ? record->tag : 0, record,
                       record ? &record->script_handle : nullptr);
}
// Pushes an engine pointer whose kind the caller does not know (flow values): a record of a
// handled kind (read by its tag: the pointer must be live) goes as its handle, anything else as
// the pointer itself, null as nil.
void push_script_pointer(lua_State* L, void* pointer);

// Pushes the handle of a loaded resource of kind tag (made now when it has none); null pushes nil.
void push_script_resource(lua_State* L, u32 tag, const void* resource);
// The resource manager destroys the resource: its handle, if it has one, stops resolving now and
// for good. A function of the manager's destroy observer's type.
void retire_script_resource(const void* resource);

// The live record of kind tag that the value at index names; null for any other value, a stale
// handle or one of another kind included.
void* script_handle_record(lua_State* L, int index, u32 tag);
// The same for a light userdata's value.
void* script_handle_record(const void* value, u32 tag);

// Whether a light userdata's value is a handle (live or not): there is no record to read there.
bool is_script_handle(const void* value);
// The tag of the kind a handle was made for, whether or not its record still lives (live tells);
// 0 for a value that is no handle.
u32 script_handle_tag(const void* value, bool* live = nullptr);

// The record is going: its handle, if it has one, stops resolving now and for good.
void retire_script_handle(u32& handle);

// Slots that hold live records (tests).
u32 live_script_handle_count();

} // namespace korvalin
