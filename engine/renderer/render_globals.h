// The renderer's process-wide tables: among them the error levels, which decide how a missing
// material is reported, and the fallback resources, which name the shader drawn in its place.
//
// Created by create_render_globals from the application static allocator before the render
// interface is built, destroyed by destroy_render_globals after it is gone; the accessors give
// null outside that span. Main thread only (the render thread reads them while the main thread
// does not write). Failure: a table that got no memory is null; set without memory keeps what
// the table held; a lookup of an absent key gives 0.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

struct ErrorLevels {
    // Set at creation; the application clears it when the settings ask for a warning only.
    static constexpr u32 missing_material_is_error = 6;

    u8 flags[7] = {};
};

// Sorted by key, as unsigned numbers.
class FallbackResources {
public:
    explicit FallbackResources(Allocator& allocator) : entries_(allocator) {}

    // Replaces the value of a present key, else enters the pair.
    void set(u32 key, u32 value);
    u32 get(u32 key) const;

private:
    struct Entry {
        u32 key;
        u32 value;
    };
    PodArray<Entry> entries_;
};

class RenderSettings;
using RenderCaps = RenderSettings;

// Stands in until the render tables are built: the two tables the application fills and the two
// stores of render settings and caps.
void create_render_globals();
void destroy_render_globals();
ErrorLevels* render_error_levels();
FallbackResources* render_fallback_resources();
RenderSettings* render_settings();
RenderCaps* render_caps();

} // namespace korvalin
