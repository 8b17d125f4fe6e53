/*
 * Turns the parsed layer configuration data into layer arrays and keeps them in one array ordered
 * by name hash. Loading reads each configuration's elements into layers, whose position decides
 * their sort key, and each new configuration is inserted at its place by name. Lookups are binary
 * searches, so they depend on that order. Insertion shifts the entries behind it, so loading and
 * adding both finish by rewriting the slot indices; an index or a pointer taken from the store
 * before either call may no longer fit afterwards.
 */
#include "renderer/shading/layer_config.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_condition.h"
#include "renderer/core/render_globals.h"
#include "renderer/device/render_context.h"
#include "renderer/shading/shader_program.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// A missing value or one that is not a string gives 0, which layers use for "none", instead of the
// hash of an empty string.
u32 name_id(const BinaryConfigValue& value) {
    const char* text = value.to_string(nullptr);
    return text ? IdHash32(text).id : 0;
}

// Any other text, a misspelling included, and a missing value fall through to front to back
// without a message.
u32 sort_mode_of(const char* text) {
    if (text && std::strcmp(text, "BACK_FRONT") == 0)
        return layer_sort_back_front;
    if (text && std::strcmp(text, "EXPLICIT") == 0)
        return layer_sort_explicit;
    return layer_sort_front_back;
}

// The name is a piece of a longer string and need not end in a zero, so the length is compared
// first and then exactly that many bytes. An unknown name gives 0, which leaves the combined flags
// unchanged.
u32 clear_flag_of(const char* name, u32 length) {
    struct Flag {
        const char* name;
        u32 flag;
    };
    static constexpr Flag flags[] = {
        {"SURFACE", clear_colour}, {"DEPTH", clear_depth}, {"STENCIL", clear_stencil}};
    for (const Flag& flag : flags) {
        if (std::strlen(flag.name) == length && std::memcmp(flag.name, name, length) == 0)
            return flag.flag;
    }
    return 0;
}

// Appends a render target to the next free slot; false once all are taken.
bool add_target(Layer& layer, u32& count, u32 name) {
    if (count == max_layer_render_targets)
        return false;
    layer.render_targets[count++] = name;
    return true;
}

// Accepts an array of names or one string of names. The cut flag is raised by the first name that
// finds no free slot, so exactly eight names pass silently and a ninth ends the reading and causes
// the log. Slots that are not reached keep their 0.
void read_render_targets(Layer& layer, const BinaryConfigValue& value, const char* layer_name) {
    u32 count = 0;
    bool cut = false;
    if (value.kind() == BinaryConfigKind::array) {
        for (u32 i = 0, n = value.size(); i < n && !cut; ++i)
            cut = !add_target(layer, count, name_id(value.element(i)));
    } else if (const char* text = value.to_string(nullptr)) {
        // Names are separated by single spaces; an empty name (two spaces) ends the list.
        while (*text && !cut) {
            const char* end = std::strchr(text, ' ');
            u32 length = end ? u32(end - text) : u32(std::strlen(text));
            if (length == 0)
                break;
            cut = !add_target(layer, count, IdHash32::from_data(i32(length), text).id);
            // Steps over the name and its space, but never over the final zero: for "a b" the
            // first step is 2 and the second is 1, which lands on the terminator and ends the
            // loop.
            text += end ? length + 1 : length;
        }
    }
    if (cut)
        log_info("LayerConfigs", "Layer '%s' names more than %u render targets: the first %u kept",
                 layer_name, max_layer_render_targets, max_layer_render_targets);
}

// Accepts an array of names or one string with names separated by '|'. "SURFACE|DEPTH" is read as
// pieces of 7 and 5 characters, and their flags are combined. Spaces are not trimmed, so "SURFACE
// | DEPTH" matches neither name. An empty piece adds nothing and reading goes on, unlike an empty
// name in the render target list.
u32 read_clear_flags(const BinaryConfigValue& value) {
    u32 flags = 0;
    if (value.kind() == BinaryConfigKind::array) {
        for (u32 i = 0, n = value.size(); i < n; ++i) {
            const char* name = value.element(i).to_string("");
            flags |= clear_flag_of(name, u32(std::strlen(name)));
        }
    } else if (const char* text = value.to_string(nullptr)) {
        while (true) {
            const char* end = std::strchr(text, '|');
            u32 length = end ? u32(end - text) : u32(std::strlen(text));
            flags |= clear_flag_of(text, length);
            if (!end)
                break;
            text = end + 1;
        }
    }
    return flags;
}

Layer read_layer(const BinaryConfigValue& element, u32 position) {
    Layer layer;
    const char* name = element.get("name").to_string("");
    layer.name = IdHash32(name).id;
    layer.sort_mode = sort_mode_of(element.get("sort").to_string(nullptr));
    // Position 0 gives 1 << 55 and the last allowed position, 510, gives 511 << 55, which fills
    // the top nine bits. One position more would shift the bit out of the 64-bit key and leave 0,
    // hence the limit kept by the loader.
    layer.sort_key = u64(position + 1) << sort_key::layer_shift;
    read_render_targets(layer, element.get("render_targets"), name);
    layer.depth_stencil_target = name_id(element.get("depth_stencil_target"));
    layer.resource_generator = name_id(element.get("resource_generator"));
    layer.max_resolve_count = element.get("max_resolve_count").to_int(-1);
    layer.clear_flags = read_clear_flags(element.get("clear_flags"));
    layer.invalidate_targets = element.get("invalidate_targets").to_bool(false);
    return layer;
}

// The array reports no error when it cannot grow, so failure is recognised by a size that did not
// change.
void push_or_die(PodArray<Layer>& layers, const Layer& layer) {
    u32 count = layers.size();
    layers.push_back(layer);
    if (layers.size() == count)
        show_fatal_error("Out of memory for the layer configurations");
}

} // namespace

Layer velmor_debug_layer() {
    Layer layer;
    layer.name = IdHash32("transparent").id;
    layer.sort_mode = layer_sort_back_front;
    // The same key that a loaded layer at position 0 gets.
    layer.sort_key = u64(1) << sort_key::layer_shift;
    layer.render_targets[0] = IdHash32("back_buffer").id;
    layer.max_resolve_count = 0;
    return layer;
}

void LayerConfigs::load(const BinaryConfigValue& layer_configs) {
    // Also drops whatever was put in with add, so such configurations must be added again after a
    // load.
    configs_.clear();
    for (u32 i = 0, n = layer_configs.size(); i < n; ++i) {
        const char* config_name = layer_configs.key_at(i);
        // Shader passes keep data for a bounded number of configurations; one is "velmor_debug".
        if (configs_.size() + 1 >= max_layer_configs) {
            log_info("LayerConfigs", "Layer configuration '%s' is one more than %u: left out",
                     config_name, max_layer_configs - 1);
            continue;
        }
        // The reference holds for the rest of this iteration, because nothing else is inserted
        // into the store until the next one.
        LayerConfig& config = insert(IdHash32(config_name).id);
        // Counts the layers that the walk delivers after static branches are decided, not the raw
        // array elements, so the sort keys of a configuration have no gaps.
        u32 position = 0;
        for_each_static_element(layer_configs.member_at(i), render_settings(), render_caps(),
                                [&](const BinaryConfigValue& element) {
                                    // The layer after the 511th logs once and moves position on to
                                    // 512; later layers fail this test but still return below, so
                                    // the message is not repeated.
                                    if (position == max_layers) {
                                        log_info("LayerConfigs",
                                                 "Layer configuration '%s' has more than %u "
                                                 "layers: the rest left out",
                                                 config_name, max_layers);
                                        ++position;
                                    }
                                    if (position >= max_layers)
                                        return;
                                    push_or_die(config.layers, read_layer(element, position));
                                    ++position;
                                });
    }
    renumber();
}

void LayerConfigs::add(u32 name, const PodArray<Layer>& layers) {
    // Unlike load, this may fill the last slot, the one that load keeps free.
    if (configs_.size() >= max_layer_configs) {
        log_info("LayerConfigs", "No room for another layer configuration: %s left out",
                 IdHash32::to_string(IdHash32(name)));
        return;
    }
    LayerConfig& config = insert(name);
    config.layers.assign(layers);
    if (config.layers.size() != layers.size())
        show_fatal_error("Out of memory for the layer configurations");
    renumber();
}

LayerConfig& LayerConfigs::insert(u32 name) {
    // After the configurations of the same name, so the first added stays the one found.
    LayerConfig* at =
        std::upper_bound(configs_.begin(), configs_.end(), name,
                         [](u32 key, const LayerConfig& config) { return key < config.name; });
    LayerConfig* made = configs_.insert(at);
    if (!made)
        show_fatal_error("Out of memory for the layer configurations");
    made->name = name;
    return *made;
}

// Must run after every insertion: a new entry in slot 1 moves the old slot 1 to slot 2, and its
// stored index would otherwise name its neighbour.
void LayerConfigs::renumber() {
    for (u32 i = 0; i < configs_.size(); ++i)
        configs_[i].index = i;
}

LayerConfig* LayerConfigs::find(u32 name) {
    LayerConfig* at =
        std::lower_bound(configs_.begin(), configs_.end(), name,
                         [](const LayerConfig& config, u32 key) { return config.name < key; });
    return at != configs_.end() && at->name == name ? at : nullptr;
}

} // namespace korvalin
