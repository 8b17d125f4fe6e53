// RenderResourceSet: named render resources (render targets, textures, aliases) that layers,
// generators and the render contexts' executor look up by IdHash32 name.
//
// The render interface owns the global set; entries point at descriptions owned elsewhere. The
// render configuration fills it on the main thread while the render thread is flushed; the render
// thread reads it.
#pragma once

#include "foundation/containers/sort_map.h"

namespace korvalin {

struct RenderResource;

// Stands in until resource sets are built: names mapped to descriptions, nothing owned.
class RenderResourceSet {
public:
    explicit RenderResourceSet(Allocator& allocator) : entries_(allocator) {}

    // Inserts or replaces the entry of that name.
    void set(u32 name, RenderResource* resource) {
        if (RenderResource** found = entries_.find(name))
            *found = resource;
        else
            entries_.insert(name, resource);
    }
    // Null when the name has no entry.
    RenderResource* find(u32 name) const {
        RenderResource* const* found = entries_.find(name);
        return found ? *found : nullptr;
    }

private:
    SortMap<RenderResource*> entries_;
};

} // namespace korvalin
