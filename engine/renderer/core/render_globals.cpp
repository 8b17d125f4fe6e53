/*
 * Holds the renderer's shared tables behind one static struct of pointers, which
 * create_render_globals fills and destroy_render_globals empties. The accessors hand out these
 * pointers as they stand, so callers have to expect null, and the two load functions do nothing
 * when their store is null. The name functions need no tables: they read constant arrays and work
 * at any time.
 */
#include "renderer/core/render_globals.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_pass_flags.h"

#include <cstring>

namespace korvalin {

namespace {

struct RenderGlobals {
    ShaderPassFlags* shader_pass_flags = nullptr;
    TextureSettings* texture_settings = nullptr;
    ErrorLevels* error_levels = nullptr;
    RenderCaps* caps = nullptr;
    RenderSettings* settings = nullptr;
    FallbackResources* fallback_resources = nullptr;
    PodArray<u32>* shader_profiles = nullptr;
};

RenderGlobals globals;

struct PlatformRenderer {
    const char* platform;
    i32 renderer;
};

constexpr PlatformRenderer platform_renderers[] = {
    {"win32", 0}, {"xb1", 0},    {"android", 1}, {"ios", 1}, {"macosx", 1},
    {"x360", 2},  {"psvita", 4}, {"ps4", 5},     {"ps3", 6},
};

// Renderer names by id, then the shader profiles by index.
constexpr const char* render_names[] = {
    "D3D11",      "GL",         "X360",   "XONE",   "GXM",    "GNM",      "GCM",      "D3D_SM_3_0",
    "D3D_SM_4_0", "D3D_SM_5_0", "GL_2_0", "GL_3_0", "GL_4_2", "GLES_3_0", "GLES_2_0",
};
// Also the offset of the first profile in render_names: profile 2 is entry 7 + 2 = 9,
// "D3D_SM_5_0".
constexpr u32 renderer_count = 7;
constexpr u32 profile_count = 8;
static_assert(sizeof(render_names) / sizeof(render_names[0]) == renderer_count + profile_count);

} // namespace

void IdValueTable::set(u32 key, u32 value) {
    // One lock spans the search and the write, so two threads setting the same new key cannot both
    // take the insert path.
    ScopedLock hold(lock_);
    if (u32* found = entries_.find(key))
        *found = value;
    else
        entries_.insert(key, value);
}

u32 IdValueTable::get(u32 key) const {
    // The value is copied out under the lock, so no pointer into the table escapes. A stored 0 and
    // an absent key look the same to the caller.
    ScopedLock hold(lock_);
    const u32* found = entries_.find(key);
    return found ? *found : 0;
}

void create_render_globals() {
    Allocator& allocator = static_allocator();
    globals.shader_pass_flags = make_object<ShaderPassFlags>(allocator, allocator);
    globals.texture_settings = make_object<TextureSettings>(allocator, allocator);
    // The first four flags clear; a missing material is an error until the settings say
    // otherwise.
    globals.error_levels = make_object<ErrorLevels>(allocator);
    if (globals.error_levels)
        globals.error_levels->flags[ErrorLevels::missing_material_is_error] = 1;
    // Each reload and each setting a script changes replaces values: in the arena, which frees
    // nothing, every apply of the user settings would keep another copy of them.
    globals.caps = make_object<RenderCaps>(allocator, default_allocator());
    globals.settings = make_object<RenderSettings>(allocator, default_allocator());
    globals.fallback_resources = make_object<FallbackResources>(allocator, allocator);
    globals.shader_profiles = make_object<PodArray<u32>>(allocator, allocator);
}

void destroy_render_globals() {
    // The tables go in the reverse order of their creation, through the static allocator that made
    // them. The caps and settings give their values back to the default allocator in their own
    // destructor.
    Allocator& allocator = static_allocator();
    delete_object(allocator, globals.shader_profiles);
    delete_object(allocator, globals.fallback_resources);
    delete_object(allocator, globals.settings);
    delete_object(allocator, globals.caps);
    delete_object(allocator, globals.error_levels);
    delete_object(allocator, globals.texture_settings);
    delete_object(allocator, globals.shader_pass_flags);
    // Without this reset the accessors would go on giving out pointers to deleted tables.
    globals = RenderGlobals{};
}

ShaderPassFlags* render_shader_pass_flags() {
    return globals.shader_pass_flags;
}

TextureSettings* render_texture_settings() {
    return globals.texture_settings;
}

ErrorLevels* render_error_levels() {
    return globals.error_levels;
}

RenderCaps* render_caps() {
    return globals.caps;
}

RenderSettings* render_settings() {
    return globals.settings;
}

FallbackResources* render_fallback_resources() {
    return globals.fallback_resources;
}

PodArray<u32>* render_shader_profiles() {
    return globals.shader_profiles;
}

void load_render_settings(const BinaryConfigValue& object) {
    if (globals.settings)
        globals.settings->load(object);
}

void load_render_caps(const BinaryConfigValue& object) {
    if (globals.caps)
        globals.caps->load(object);
}

i32 renderer_id_of_platform(const char* platform) {
    for (const PlatformRenderer& entry : platform_renderers) {
        // The comparison is exact, case included. A null name matches no entry and ends at -1.
        if (platform && std::strcmp(entry.platform, platform) == 0)
            return entry.renderer;
    }
    return -1;
}

const char* renderer_name(i32 renderer) {
    // The bound is renderer_count, not the length of the list, because profile names follow: id 7
    // gives null, not "D3D_SM_3_0". The -1 of an unknown platform also gives null.
    return renderer >= 0 && u32(renderer) < renderer_count ? render_names[renderer] : nullptr;
}

u32 profile_name_id(u32 profile) {
    // The hashes are computed on the first call; the language initialises a local static once,
    // even when several threads arrive together.
    static const auto ids = [] {
        struct Ids {
            u32 id[profile_count];
        } ids{};
        for (u32 i = 0; i < profile_count; ++i)
            ids.id[i] = IdHash32(render_names[renderer_count + i]).id;
        return ids;
    }();
    return profile < profile_count ? ids.id[profile] : 0;
}

} // namespace korvalin
