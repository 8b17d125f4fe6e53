// What both sides of a gui share: its settings, the vertex all gui geometry is made of, and the
// layout of the two messages the game-side Gui posts to its render-side twin RenderGui.
//
// Gui space is x to the right and y upward; a vertex stores its position as (x, depth, y), so a
// world gui's placement matrix maps the gui's plane onto its x and z axes.
//
// Plain data: no ownership beyond the settings' borrowed material table, which the Gui owns; no
// threads of its own; nothing fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class GuiMaterialTable;

struct GuiSettings {
    u32 debug_name = 0; // IdHash32
    u8 screen = 0;
    u8 shadow_caster = 0;
    f32 output_width = 0.0f; // screen guis: the back buffer's size when the gui was made
    f32 output_height = 0.0f;
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 scale_x = 1.0f;
    f32 scale_y = 1.0f;
    u8 dock_right = 0;
    u8 dock_top = 0;
    Matrix4x4 transform = Matrix4x4::identity(); // world guis: the gui's placement
    f32 width = 100.0f;
    f32 height = 100.0f;
    const GuiMaterialTable* materials = nullptr; // the Gui's; null without materials
    u8 immediate = 0;
};
static_assert(sizeof(GuiSettings) == 128, "settings messages carry the record whole");

struct GuiVertex {
    f32 position[3]; // x, depth, y
    f32 normal[3];
    u32 colour; // ARGB, alpha in the high byte
    f32 uv[2];
};
static_assert(sizeof(GuiVertex) == 36);

enum GuiMessageKind : u32 {
    gui_message_batch = 0,
    gui_message_settings = 1,
};

// Kind 0, one batch's changes since its last message: {u32 receiver type, u32 handle, i32 layer,
// u32 material handle (0xFFFFFFFF: none), u32 the batch's vertex count from now on, u32 first
// changed vertex, u32 changed vertex count, u32 vertex offset (always 32)}, then the changed
// vertices. The game side lays its batches out; the render side only mirrors them.
struct GuiBatchHead {
    u32 receiver_type;
    u32 handle;
    i32 layer;
    u32 material;
    u32 vertex_count;
    u32 first;
    u32 count;
    u32 vertex_offset;
};
static_assert(sizeof(GuiBatchHead) == 32);
constexpr u32 gui_no_material = 0xFFFFFFFFu;

// Kind 1: the GuiSettings whole, as the body after the ReflectionMessageHead
// (state_reflection_stream.h).

} // namespace korvalin
