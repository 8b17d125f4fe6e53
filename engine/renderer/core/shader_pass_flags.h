// ShaderPassFlags: the named switches that select shader passes, in the order the render
// configuration's "shader_pass_flags" lists them. The flag at index i owns bit i of an object's
// 64-bit pass mask; bit 63 stands for every name that is not listed, and for listed names from
// index 63 on, which are logged when the list is loaded rather than wrapped onto a listed flag.
//
// A render table (render_globals.h): written on the main thread while the configuration loads,
// read without a lock afterwards by the main thread and the thread that registers shaders. Masks
// computed earlier stay valid because a reload does not read the list again. Failure: out of
// memory keeps the previous list.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"

namespace korvalin {

constexpr u32 unlisted_pass_flag_bit = 63;

struct ShaderPassFlags {
    explicit ShaderPassFlags(Allocator& allocator) : names(allocator) {}

    // Replaces the list with the IdHash32 of each element of an array; nil leaves it unchanged.
    void load(const BinaryConfigValue& list);
    // The name's bit: its first index in the list, else (and from index 63 on) 63.
    u32 bit(u32 name) const;

    PodArray<u32> names; // IdHash32 of each flag name
};

// 1 << the bit of the name in the process-wide list; 1 << 63 without a list.
u64 shader_pass_flag_mask(u32 name);
// mask with the name's bit set (on) or cleared.
u64 set_shader_pass_flag_bit(u64 mask, u32 name, bool on);

} // namespace korvalin
