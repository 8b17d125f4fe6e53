// The renderer's process-wide tables, created together at start-up in this order: the shader pass
// flag list, the texture settings, the error levels (which decide how a missing material is
// reported), the render caps, the render settings, the fallback resources (which name the shader
// drawn in a missing one's place) and the list of active shader profiles. Also the renderer's
// name tables: platforms to renderers, renderer and shader-profile names.
//
// Created by create_render_globals from the application static allocator before the render
// interface is built (the values of the render settings and caps, set again on every apply of
// the user settings, live in the default allocator: the static arena frees nothing), destroyed by
// destroy_render_globals after it is gone; the accessors give null outside that span. Written on
// the main thread while the render thread is flushed (and the stores on the render thread by
// command); read on the main thread, the render thread and the resource loader. Failure: a table
// that got no memory is null; set without memory keeps what the table held; a lookup of an absent
// key gives 0.
#pragma once

#include "foundation/containers/sort_map.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

struct ErrorLevels {
    // Set at creation; the application clears it when the settings ask for a warning only.
    static constexpr u32 missing_material_is_error = 6;

    u8 flags[7] = {};
};

// u32 keys to u32 values, sorted by key as unsigned numbers. Locked: a reload of the render
// configuration sets the texture settings while the resource loader reads them.
class IdValueTable {
public:
    explicit IdValueTable(Allocator& allocator) : entries_(allocator) {}

    // Replaces the value of a present key, else enters the pair.
    void set(u32 key, u32 value);
    // 0 for an absent key.
    u32 get(u32 key) const;

private:
    SortMap<u32> entries_;
    mutable Mutex lock_;
};

// IdHash32("missing_shader") to the IdHash32 of the shader drawn instead.
using FallbackResources = IdValueTable;
// A texture category's IdHash32 to the number of top mip levels its textures drop when loaded.
using TextureSettings = IdValueTable;

struct BinaryConfigValue;
class RenderSettings;
using RenderCaps = RenderSettings;
struct ShaderPassFlags;

void create_render_globals();
void destroy_render_globals();
ShaderPassFlags* render_shader_pass_flags();
TextureSettings* render_texture_settings();
ErrorLevels* render_error_levels();
RenderCaps* render_caps();
RenderSettings* render_settings();
FallbackResources* render_fallback_resources();
// Indices of the active shader profiles (0 to 7).
PodArray<u32>* render_shader_profiles();

// Replace the process-wide store with the compiled object's members.
void load_render_settings(const BinaryConfigValue& object);
void load_render_caps(const BinaryConfigValue& object);

// The renderer a platform name runs ("win32" and "xb1" 0, "android", "ios" and "macosx" 1, "x360"
// 2, "psvita" 4, "ps4" 5, "ps3" 6); -1 for any other name.
i32 renderer_id_of_platform(const char* platform);
// "D3D11", "GL", "X360", "XONE", "GXM", "GNM", "GCM" for ids 0 to 6; null for other ids.
const char* renderer_name(i32 renderer);
// The IdHash32 of shader profile 0 to 7 ("D3D_SM_3_0" to "GLES_2_0"); 0 for other indices.
u32 profile_name_id(u32 profile);

} // namespace korvalin
