// The payloads of a RenderContext's commands (opcodes: render_context.h), one struct per opcode,
// shared by the context that records them and the executor that replays them, so neither reads
// a field at an offset of its own. Each keeps the bytes the command has always had.
//
// Resource updates and maps carry the resource's description first, whole (its size is the
// description type's), then one of the tails below.
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

// After a vertex or index stream's description (update): where the data is now.
struct StreamUpdateTail {
    u64 data; // address; 0: none
};
static_assert(sizeof(StreamUpdateTail) == 8);

// After a stream update's StreamUpdateTail when only parts of the data changed: count ByteRanges
// at ranges_offset from the payload's start. A record without it updates the data whole.
struct StreamRangesTail {
    u32 count;
    u32 ranges_offset;
};
static_assert(sizeof(StreamRangesTail) == 8);

// After a description whose data is copied into the record (typed and constant buffer updates,
// every map): where the data starts in the payload.
struct InlineDataTail {
    u32 data_offset; // from the payload's start
    u32 reserved;
};
static_assert(sizeof(InlineDataTail) == 8);

// A texture update: the plain head of its description, then pointers_offset from the payload's
// start count level pointers (8 bytes each).
constexpr u32 texture_update_head_bytes = 36;
struct TextureUpdateTail {
    u32 count;
    u32 pointers_offset;
};
static_assert(sizeof(TextureUpdateTail) == 8);
constexpr u32 texture_update_pointers_offset =
    texture_update_head_bytes + sizeof(TextureUpdateTail);

struct SetRenderTargetCommand {
    u32 slot;
    u32 reserved;
    const RenderResource* target; // null: none
    u32 view_index;
    u32 reserved_2;
};
static_assert(sizeof(SetRenderTargetCommand) == 24);

struct SetDepthStencilTargetCommand {
    const RenderResource* target; // null: none
    u32 view_index;
    u32 reserved;
};
static_assert(sizeof(SetDepthStencilTargetCommand) == 16);

// Viewports (RenderViewportRect) or scissor rectangles, count of them at rects_offset from the
// payload's start.
struct RectListCommand {
    u32 count;
    u32 rects_offset;
};
static_assert(sizeof(RectListCommand) == 8);

struct CopyResourceCommand {
    u32 destination; // handle
    u32 source;      // handle
    CopyRegion region;
    u8 has_region; // 0: the whole resource
    u8 reserved[7];
};
static_assert(sizeof(CopyResourceCommand) == 40);

struct SetStreamOutputTargetCommand {
    u32 slot;
    u32 target; // handle
    u32 offset;
};
static_assert(sizeof(SetStreamOutputTargetCommand) == 12);

// Clear (flags), set max resolve count (an i32 in the same word), invalidate targets (a marker)
// and generate mips (a handle): one word.
struct WordCommand {
    u32 word;
};
static_assert(sizeof(WordCommand) == 4);

} // namespace korvalin
