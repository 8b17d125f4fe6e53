// ScriptTypeTag: the u32 at the start of every engine object handed to Lua as a light userdata,
// by which engine code tells what the pointer points at. A temporary that is no longer valid
// carries its kind's tag plus one.
//
// Constants and a pure lookup; safe on any thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

namespace script_type_tag {
inline constexpr u32 vector3 = 0x02B4DAB5;
inline constexpr u32 quaternion = 0x3743AF16;
inline constexpr u32 matrix4x4 = 0x7FD2E074;
inline constexpr u32 mesh_object = 0x167E7974;
inline constexpr u32 actor = 0x1CC84619;
inline constexpr u32 vehicle = 0x1CC8461A;
inline constexpr u32 animation_curves_resource = 0x399D3DD3;
inline constexpr u32 localizer_resource = 0x3E85F3AE;
inline constexpr u32 gui = 0x45324383;
inline constexpr u32 navigation_mesh = 0x4760754E;
inline constexpr u32 lod_object = 0x4C0D0B1E;
inline constexpr u32 line_object = 0x63053930;
inline constexpr u32 vector_field = 0x8A933B4E;
inline constexpr u32 viewport = 0x8D6F3510;
inline constexpr u32 shading_environment = 0x8E15F1DB;
inline constexpr u32 camera = 0x967D35E4;
inline constexpr u32 light = 0x9914A0CE;
inline constexpr u32 level = 0xA0DB49BA;
inline constexpr u32 mover = 0xC0FE81E1;
inline constexpr u32 material = 0xD92A8333;
inline constexpr u32 terrain = 0x2C61E7B5;
inline constexpr u32 animation_resource = 0x5B0E2C47;
inline constexpr u32 overlap_request = 0x6D1A93F2;
} // namespace script_type_tag

// The kind's name for messages ("Vector3", "Stale Vector3", "Camera"...), or null for a tag that
// names no kind.
const char* script_type_tag_name(u32 tag);

} // namespace korvalin
