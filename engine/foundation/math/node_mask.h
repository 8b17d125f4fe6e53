// Node masks: one bit per node of a node hierarchy in 128 bytes, bit i in byte i / 8, least
// significant first; byte 127 says that some node is set, so bits exist for nodes below 1016 only.
// A graph's dirty mask (the nodes whose local transforms changed since its last update), the
// changed mask an update fills and the render side's copy of it all have this form.
//
// Plain functions on the caller's bytes: safe on any thread for a mask no other thread writes.
// Nothing fails; a node past the bits is carried by the any-node byte alone.
#pragma once

#include "foundation/types.h"

namespace korvalin {

constexpr u32 changed_mask_bytes = 128;
constexpr u32 changed_mask_any_byte = 127;
// Nodes that have a bit of their own in a mask.
constexpr u32 changed_mask_nodes = changed_mask_any_byte * 8;

struct alignas(16) NodeMask {
    u8 bytes[changed_mask_bytes];
};

inline bool node_bit(const u8* mask, u32 node) {
    return (mask[node >> 3] >> (node & 7)) & 1;
}

// Sets the node's bit (when it has one) and the any-node byte.
inline void mark_node(u8* mask, u32 node) {
    if (node < changed_mask_nodes)
        mask[node >> 3] |= u8(1u << (node & 7));
    mask[changed_mask_any_byte] = 1;
}

// Whether a changed mask marks node i; a node past the bits counts as changed whenever anything
// changed.
inline bool node_changed(const u8* mask, u32 node) {
    if (node >= changed_mask_nodes)
        return mask[changed_mask_any_byte] != 0;
    return node_bit(mask, node);
}

} // namespace korvalin
