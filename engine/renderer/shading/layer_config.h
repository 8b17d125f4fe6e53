// LayerConfig: the ordered layers in which a viewport is drawn, and LayerConfigs, the render
// interface's store of them, sorted by name. A layer's position in its configuration becomes the
// top bits of every sort key drawn in it, so all work of one layer runs before the next. A
// configuration's index is its slot in the store, under which shader passes keep their
// per-configuration sort data; that data has room for max_layer_configs configurations, the
// built-in "velmor_debug" included.
//
// The render configuration's "layer_configs" is an object of arrays of layer objects ("name",
// "sort", "render_targets", "depth_stencil_target", "resource_generator", "max_resolve_count",
// "clear_flags", "invalidate_targets"); static branches in an array are read in place.
//
// Ownership: the store belongs to the render interface and owns the layer arrays, from its
// allocator. Threads: loaded on the main thread while the render thread is flushed; read by the
// render thread. Failure: values of the wrong type read as their defaults; configurations beyond
// the store's room, layers beyond 511 in one configuration and render targets beyond 8 in one
// layer are left out with a log; out of memory ends the process through the fatal path.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"

namespace korvalin {

enum LayerSortMode : u32 {
    layer_sort_front_back = 0,
    layer_sort_back_front = 1,
    layer_sort_explicit = 2,
};

// Layer positions + 1 fill the nine key bits from 55 up.
constexpr u32 max_layers = 511;
constexpr u32 max_layer_render_targets = 8;

struct Layer {
    u32 name = 0; // IdHash32; every name below is 0 for none
    u32 sort_mode = layer_sort_front_back;
    u64 sort_key = 0; // (position + 1) << 55
    u32 render_targets[max_layer_render_targets] = {};
    u32 depth_stencil_target = 0;
    u32 resource_generator = 0;
    i32 max_resolve_count = -1; // the executor's budget of target copies; -1 for no limit
    u32 clear_flags = 0;        // ClearFlags
    bool invalidate_targets = false;
};

struct LayerConfig {
    explicit LayerConfig(Allocator& allocator) : layers(allocator) {}

    u32 name = 0; // IdHash32
    PodArray<Layer> layers;
    u32 index = 0; // slot in the name-sorted store
};

// The one layer of the built-in configuration "velmor_debug": "transparent", back to front, into
// "back_buffer", with a resolve budget of 0.
Layer velmor_debug_layer();

class LayerConfigs {
public:
    explicit LayerConfigs(Allocator& allocator) : configs_(allocator) {}

    // Rebuilds the store from the members of "layer_configs" (an object), deciding static
    // branches against the process-wide render settings and caps. Keeps one slot free for
    // "velmor_debug".
    void load(const BinaryConfigValue& layer_configs);
    // Adds a configuration with a copy of the layers, then sorts and renumbers the store; a
    // configuration beyond the store's room is left out with a log.
    void add(u32 name, const PodArray<Layer>& layers);

    // The configuration of that IdHash32 name; null when there is none.
    LayerConfig* find(u32 name);
    // In store order (the shader manager resolves its passes for each).
    const Array<LayerConfig>& configs() const { return configs_; }

private:
    // A new, empty configuration in its sorted place.
    LayerConfig& insert(u32 name);
    void renumber();

    Array<LayerConfig> configs_;
};

} // namespace korvalin
