/*
 * Holds four process-wide tables behind plain pointers, which the accessors hand out unchecked, so
 * callers must allow for null. The fallback table is a sorted array: set keeps the order that
 * get's binary search relies on.
 */
#include "renderer/render_globals.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/seam_trace.h"
#include "renderer/render_settings.h"

namespace korvalin {

namespace {

ErrorLevels* error_levels = nullptr;
FallbackResources* fallback_resources = nullptr;
RenderCaps* caps = nullptr;
RenderSettings* settings = nullptr;

} // namespace

void FallbackResources::set(u32 key, u32 value) {
    u32 i = 0;
    while (i < entries_.size() && entries_[i].key < key)
        ++i;
    // The scan stopped at the first key not below the new one: either the key itself or the place
    // to insert it.
    if (i < entries_.size() && entries_[i].key == key) {
        entries_[i].value = value;
        return;
    }
    u32 size = entries_.size();
    if (!entries_.resize(size + 1))
        return;
    // Shifts from the end so that no entry is overwritten before it is copied. With keys 2, 5, 9,
    // setting 7 gives i = 2: 9 moves to slot 3 and 7 takes slot 2.
    for (u32 j = size; j > i; --j)
        entries_[j] = entries_[j - 1];
    entries_[i] = {key, value};
}

// Searches the half-open range from low to high. A stored value of 0 looks the same as an absent
// key.
u32 FallbackResources::get(u32 key) const {
    u32 low = 0;
    u32 high = entries_.size();
    while (low < high) {
        u32 middle = (low + high) / 2;
        if (entries_[middle].key < key)
            low = middle + 1;
        else if (entries_[middle].key > key)
            high = middle;
        else
            return entries_[middle].value;
    }
    return 0;
}

void create_render_globals() {
    seam_trace("create_render_globals");
    error_levels = make_object<ErrorLevels>(static_allocator());
    if (error_levels)
        error_levels->flags[ErrorLevels::missing_material_is_error] = 1;
    caps = make_object<RenderCaps>(static_allocator(), static_allocator());
    settings = make_object<RenderSettings>(static_allocator(), static_allocator());
    fallback_resources = make_object<FallbackResources>(static_allocator(), static_allocator());
}

void destroy_render_globals() {
    seam_trace("destroy_render_globals");
    // Deletes in the reverse order of creation.
    delete_object(static_allocator(), fallback_resources);
    delete_object(static_allocator(), settings);
    delete_object(static_allocator(), caps);
    delete_object(static_allocator(), error_levels);
    settings = nullptr;
    caps = nullptr;
    fallback_resources = nullptr;
    error_levels = nullptr;
}

ErrorLevels* render_error_levels() {
    return error_levels;
}

FallbackResources* render_fallback_resources() {
    return fallback_resources;
}

RenderSettings* render_settings() {
    return settings;
}

RenderCaps* render_caps() {
    return caps;
}

} // namespace korvalin
