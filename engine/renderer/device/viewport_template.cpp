/*
 * Reads one viewport template object, turning its names into hashes and handing its resource list
 * to the template's own set.
 */
#include "renderer/device/viewport_template.h"

#include "foundation/text/id_hash.h"

namespace korvalin {

namespace {

u32 name_of(const BinaryConfigValue& value) {
    const char* text = value.to_string(nullptr);
    return text ? IdHash32(text).id : 0;
}

} // namespace

void ViewportTemplate::parse(const BinaryConfigValue& object, ResourceManager* resource_manager,
                             const RenderResourceSet* parent) {
    // The null context keeps the entries unallocated; the set remembers parent for when it is
    // copied.
    resources.load(object.get("resources"), resource_manager, nullptr, parent);
    view.layer_config = name_of(object.get("layer_config"));
    view.output_rt = name_of(object.get("output_rt"));
    view.output_dst = name_of(object.get("output_dst"));
    view.ignore_screen_aspect = object.get("ignore_screen_aspect").to_bool(false);
}

} // namespace korvalin
