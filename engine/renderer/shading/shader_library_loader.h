// ShaderLibraryLoader: loads the shader library groups a render configuration names and hands
// their libraries to the shader manager, remembering each loaded group by name.
//
// Made by the render interface when rendering is on, after the shader manager; main thread. The
// groups and libraries belong to the resource manager; the loader owns its group table only. A
// group or library that is not loaded is passed over (the resource manager logs the miss).
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class LayerConfigs;
class ResourceManager;
class ShaderManager;
struct ShaderLibraryGroup;

class ShaderLibraryLoader {
public:
    ShaderLibraryLoader(Allocator& allocator, ResourceManager* resources,
                        ShaderManager* shader_manager)
        : resources_(resources), shader_manager_(shader_manager), groups_(allocator) {}

    // Links, resolves and registers the group's libraries, and records the group.
    void load_group(u64 group, const LayerConfigs& layer_configs);
    // Registers the group's libraries with the shader manager again, so that their conditions
    // are evaluated again; the group keeps the one registration its load made, which
    // unload_group releases.
    void refresh_group(u64 group);
    // Releases the programs and shaders of a recorded group and forgets it.
    void unload_group(u64 group);

    u32 group_count() const { return groups_.size(); }

private:
    struct GroupRecord {
        u64 name;
        ShaderLibraryGroup* group;
    };

    GroupRecord* find(u64 name);

    ResourceManager* resources_;
    ShaderManager* shader_manager_;
    PodArray<GroupRecord> groups_; // ascending by name
};

} // namespace korvalin
