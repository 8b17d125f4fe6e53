// LayerConfig: the ordered layers in which a viewport is drawn, and LayerConfigs, the render
// interface's store of them, sorted by name. A configuration's index is its slot in the store,
// under which shader passes keep their per-configuration sort data.
//
// The store belongs to the render interface; the render configuration fills it on the main thread
// while the render thread is flushed, and the render thread reads it.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

enum LayerSortMode : u32 {
    layer_sort_front_back = 0,
    layer_sort_back_front = 1,
    layer_sort_explicit = 2,
};

// Stands in until layer configurations are built: a name and a slot.
struct LayerConfig {
    u32 name = 0;
    u32 index = 0;
};

class LayerConfigs {
public:
    explicit LayerConfigs(Allocator& allocator) : configs_(allocator) {}

    // The configuration of that IdHash32 name; null when there is none.
    LayerConfig* find(u32 name) {
        for (LayerConfig& config : configs_) {
            if (config.name == name)
                return &config;
        }
        return nullptr;
    }

private:
    PodArray<LayerConfig> configs_;
};

} // namespace korvalin
