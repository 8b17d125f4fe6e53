/*
 * Turns shader libraries held by the resource manager into registrations with the shader manager,
 * and takes them back when a group goes. Loading links each program to its variant list and
 * resolves its passes before registering it; refreshing repeats the registration alone. The shader
 * manager tells registrants apart by the addresses of their program arrays, so load, refresh and
 * unload must see the same library objects.
 */
#include "renderer/shading/shader_library_loader.h"

#include "renderer/shading/shader_library_resource.h"
#include "renderer/shading/shader_manager.h"
#include "resource/resource_manager.h"

#include <algorithm>

namespace korvalin {

namespace {

// Both levels are looked up by name on each call, so a missing library is skipped and the rest are
// still visited.
template <class Visit> void for_each_library(ResourceManager& resources, u64 group, Visit visit) {
    auto* libraries = resources.get<ShaderLibraryGroup>(group);
    if (!libraries)
        return;
    for (u64 name : libraries->libraries) {
        if (auto* library = resources.get<ShaderLibrary>(name))
            visit(*library);
    }
}

} // namespace

// The bisection needs groups_ ascending by name. It stops at the first name not below the one
// asked for, so the equality test tells a hit from a gap.
ShaderLibraryLoader::GroupRecord* ShaderLibraryLoader::find(u64 name) {
    GroupRecord* end = groups_.data() + groups_.size();
    GroupRecord* at = std::lower_bound(groups_.data(), end, name,
                                       [](const GroupRecord& g, u64 n) { return g.name < n; });
    return at != end && at->name == name ? at : nullptr;
}

void ShaderLibraryLoader::load_group(u64 group, const LayerConfigs& layer_configs) {
    auto* libraries = resources_->get<ShaderLibraryGroup>(group);
    if (!libraries)
        return;
    for_each_library(*resources_, group, [&](ShaderLibrary& library) {
        // Program i points at list i inside the library, so the lists must not be resized after
        // this.
        for (u32 i = 0; i < library.programs.size() && i < library.variants.lists.size(); ++i)
            library.programs[i].variants = &library.variants.lists[i];
        for (ShaderProgram& program : library.programs)
            program.resolve_passes(layer_configs);
        shader_manager_->register_shaders(library.shaders.data(), library.shaders.size(),
                                          library.programs.data(), library.programs.size());
    });
    if (GroupRecord* record = find(group)) {
        record->group = libraries;
        return;
    }
    groups_.push_back({group, libraries});
    std::sort(groups_.begin(), groups_.end(),
              [](const GroupRecord& a, const GroupRecord& b) { return a.name < b.name; });
}

void ShaderLibraryLoader::refresh_group(u64 group) {
    for_each_library(*resources_, group, [&](ShaderLibrary& library) {
        shader_manager_->register_shaders(library.shaders.data(), library.shaders.size(),
                                          library.programs.data(), library.programs.size());
    });
}

void ShaderLibraryLoader::unload_group(u64 group) {
    GroupRecord* record = find(group);
    if (!record)
        return;
    for_each_library(*resources_, group, [&](ShaderLibrary& library) {
        shader_manager_->release_programs(library.programs.data(), library.programs.size());
        shader_manager_->release_shaders(library.shaders.data(), library.shaders.size(),
                                         library.programs.data());
    });
    u32 index = u32(record - groups_.data());
    // Shifting down keeps the order find needs: with 3, 5 and 9, removing 5 moves 9 to index 1
    // before the last slot is dropped.
    for (u32 i = index + 1; i < groups_.size(); ++i)
        groups_[i - 1] = groups_[i];
    groups_.pop_back();
}

} // namespace korvalin
