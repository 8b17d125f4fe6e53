// The resource type "baked_lighting": its callbacks, which the application registers with the
// resource manager at start-up.
//
// load runs on the resource loader thread, the other callbacks on the main thread (resource/
// resource_manager.h). A load that gets no memory gives null.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

// Stands in until the render objects are built: the load makes a stand-in block.
void* load_baked_lighting_resource(void* user, const u64* name, InputArchive& archive,
                                   Allocator& allocator, RenderResourceContext* context,
                                   const EntryProperties* properties);
void unload_baked_lighting_resource(void* user, void* data, Allocator& allocator,
                                    RenderResourceContext* context);

} // namespace korvalin

namespace korvalin {

class RenderInterface;

// The baked lighting of one world's units; owned by its World, main thread only. Stands in until
// baked lighting is built: no unit is lit, so none has anything to remove.
class BakedLighting {
public:
    explicit BakedLighting(RenderInterface* render_interface);
    ~BakedLighting();
    BakedLighting(const BakedLighting&) = delete;
    BakedLighting& operator=(const BakedLighting&) = delete;

    // owner: the World's word for the unit.
    void remove_unit(u64 owner);
};

} // namespace korvalin
