#include "animation/state_machine_resource.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* StateMachineResource::load(void*, const u64*, InputArchive&, Allocator& allocator,
                                 RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void StateMachineResource::unload(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

} // namespace korvalin
