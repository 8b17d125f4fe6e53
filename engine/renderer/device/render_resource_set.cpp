/*
 * Turns render configuration into render target, texture and alias descriptions, stored in one
 * array sorted by name hash, and copies, replaces and frees them. load passes each list element to
 * add_entry, which parses it, inserts the entry and may allocate it; a static branch sends the
 * chosen side back through load. Lookups are binary searches, so every change to the array must
 * keep its order. The owned, external and alias flags set on entry decide later what is copied,
 * allocated, released or freed.
 */
#include "renderer/device/render_resource_set.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/make_or_die.h"
#include "renderer/core/render_condition.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

struct PixelFormatName {
    const char* name;
    u32 format;
};

// The first ten are accepted by textures and render targets, the rest by render targets only.
constexpr PixelFormatName pixel_format_names[] = {
    {"R8G8B8A8", 0},      {"R32F", 1},        {"DEPTH_STENCIL", 3},
    {"R32G32B32A32F", 9}, {"SHADOW_MAP", 10}, {"HDR_ACCUMULATION", 11},
    {"BUFFER_32F", 12},   {"R16F", 13},       {"R16G16B16A16F", 14},
    {"UNKNOWN", 37},      {"R8", 19},         {"DEPTH16", 20},
    {"STENCIL8", 21},     {"R32UNORM", 36},
};
// Textures see only the first ten rows, cut by position, so a row added above UNKNOWN needs this
// count raised too, or UNKNOWN drops out of their range.
constexpr u32 texture_format_count = 10;

// A null a matches nothing, so a missing key falls through every type test; b must not be null.
bool equal(const char* a, const char* b) {
    return a && std::strcmp(a, b) == 0;
}

u32 name_id(const char* name) {
    return name ? IdHash32(name).id : 0;
}

// An alignment key read as at least 1; name names the entry in the log.
i32 read_alignment(const BinaryConfigValue& element, const char* key, const char* name) {
    // A missing key reads as 1 without a log line, while 0 or -4 is logged and becomes 1. The size
    // rounding divides by this value, so it must never be 0.
    i32 align = element.get(key).to_int(1);
    if (align >= 1)
        return align;
    log_info("RenderResourceSet", "'%s': %s %d counts as 1", name, key, align);
    return 1;
}

// Fields every render target reads, whether sized or not.
void read_target_common(RenderTarget& target, const BinaryConfigValue& element) {
    target.mip_levels = u32(element.get("mip_levels").to_int(1));
    const char* image_type = element.get("image_type").to_string(nullptr);
    if (equal(image_type, "image_3d")) {
        // Only a 3D image takes its layer count from the configuration; a cube always has its six
        // faces and other images one layer, whatever "layers" says.
        target.image_type = 1;
        target.layers = u32(element.get("layers").to_int(1));
    } else if (equal(image_type, "image_cube")) {
        target.image_type = 2;
        target.layers = 6;
    } else {
        target.image_type = 0;
        target.layers = 1;
    }
    target.pixel_format = pixel_format_from_name(element.get("format").to_string(nullptr), true);
    target.hint_needs_clearing = element.get("hint_needs_clearing").to_bool(false) ? 1 : 0;
    // Missing or non-numeric components stay 0.
    BinaryConfigValue colour = element.get("clear_color");
    for (u32 i = 0; i < 4; ++i)
        target.clear_colour[i] = colour.element(i).to_float(0.0f);
}

} // namespace

// Scans the part of the table open to this kind of entry. "R8" gives 19 for a render target but 0
// for a texture, and 0 is also the number of R8G8B8A8, so a caller cannot tell a rejected name
// from that format.
u32 pixel_format_from_name(const char* name, bool for_target) {
    if (!name)
        return pixel_format_unset;
    u32 count = for_target ? u32(std::size(pixel_format_names)) : texture_format_count;
    for (u32 i = 0; i < count; ++i) {
        if (std::strcmp(pixel_format_names[i].name, name) == 0)
            return pixel_format_names[i].format;
    }
    return 0;
}

// allocator_ is declared before entries_, so it exists when the array is built on it and outlives
// the array on destruction.
RenderResourceSet::RenderResourceSet(Allocator& backing)
    : allocator_("RenderResourceSet", backing), entries_(allocator_) {}

// Returns the descriptions to allocator_ while it still exists. GPU resources are not released
// here, as that takes a context; an allocated set needs release_owned first.
RenderResourceSet::~RenderResourceSet() {
    clear();
}

void RenderResourceSet::insert(const ResourceEntry& entry) {
    // upper_bound gives the place after equal names: with names 5, 7, 7 a new 7 goes to index 3,
    // and find(7) still stops at index 1.
    ResourceEntry* at =
        std::upper_bound(entries_.begin(), entries_.end(), entry.name,
                         [](u32 name, const ResourceEntry& other) { return name < other.name; });
    if (!entries_.insert(at, entry))
        show_fatal_error("Out of memory for a render resource set");
}

RenderResource* RenderResourceSet::find(u32 name) const {
    const ResourceEntry* at =
        std::lower_bound(entries_.begin(), entries_.end(), name,
                         [](const ResourceEntry& entry, u32 key) { return entry.name < key; });
    // lower_bound stops at the first name not below the key, which may be the end or a larger
    // name, hence both tests. Null also comes back when the entry exists but has no description.
    return at != entries_.end() && at->name == name ? at->resource : nullptr;
}

// An entry here without a description counts as missing, so the parent is still asked. Only that
// one parent is searched, not the parent's own.
RenderResource* RenderResourceSet::find_source(u32 name, const RenderResourceSet* parent) const {
    RenderResource* found = find(name);
    if (!found && parent)
        found = parent->find(name);
    return found;
}

void RenderResourceSet::load(const BinaryConfigValue& list, ResourceManager* resources,
                             RenderResourceContext* context, const RenderResourceSet* parent) {
    // List order matters: sized targets and aliases are resolved as they are read, so within this
    // set they can only refer to entries added earlier.
    for (u32 i = 0, n = list.size(); i < n; ++i)
        add_entry(list.element(i), resources, context, parent);
}

void RenderResourceSet::add_entry(const BinaryConfigValue& element, ResourceManager* resources,
                                  RenderResourceContext* context, const RenderResourceSet* parent) {
    // Kept for copy, which looks up sources in the same parent again; the parent must still exist
    // then.
    parent_ = parent;
    if (is_static_branch(element)) {
        // The chosen side is read in place of the branch; nested branches expand the same way.
        const char* side =
            static_branch_passes(element, render_settings(), render_caps()) ? "pass" : "fail";
        // A side is itself a list, so one branch can add several entries or none.
        load(element.get(side), resources, context, parent);
        return;
    }
    const char* name = element.get("name").to_string(nullptr);
    if (!name) {
        log_info("RenderResourceSet", "A resource entry without a name is left out");
        return;
    }
    // Starts as an owned entry with no description. An unknown type or a failed parse leaves it
    // so, and it is still inserted; being the first of its name, it then hides later entries of
    // that name.
    ResourceEntry entry{IdHash32(name).id, nullptr, true, false, false, 0};
    const char* type = element.get("type").to_string(nullptr);
    if (equal(type, "render_target")) {
        entry.resource = parse_render_target(element, name, entry.source, parent);
    } else if (equal(type, "texture")) {
        const char* texture = element.get("resource").to_string(nullptr);
        if (texture && *texture) {
            // Set before the lookup, so the entry stays outside allocation and freeing whether or
            // not the texture is found.
            entry.external = true;
            TextureResource* loaded =
                resources ? texture_by_name(IdHash64(texture).id, *resources) : nullptr;
            if (resource_present(loaded))
                entry.resource = loaded;
            else
                log_info("RenderResourceSet", "'%s': texture '%s' is not loaded", name, texture);
        } else {
            entry.resource = parse_texture(element);
        }
    } else if (equal(type, "alias")) {
        // Not owned, so the shared description is never freed or allocated through the alias; the
        // alias flag is what makes clear drop it all the same.
        entry.owned = false;
        entry.alias = true;
        entry.source = name_id(element.get("aliased_resource").to_string(nullptr));
        // Searches this set only, unlike the source of a sized target, which may also come from
        // the parent.
        entry.resource = find(entry.source);
        if (!entry.resource)
            log_info("RenderResourceSet", "Alias '%s' names no resource of its set", name);
    }
    insert(entry);
    // Aliases and loaded textures are passed over, because their descriptions are allocated
    // through their own entry or by their owner.
    if (context && entry.owned && !entry.external && entry.resource)
        context->allocate(entry.resource);
}

RenderResource* RenderResourceSet::parse_render_target(const BinaryConfigValue& element,
                                                       const char* name, u32& source,
                                                       const RenderResourceSet* parent) {
    BinaryConfigValue depends_on = element.get("depends_on");
    // Tests for presence, not for a string: a "depends_on" of another type hashes to 0 and fails
    // with the log line below, and is not read as a fixed-size target.
    if (depends_on.kind() != BinaryConfigKind::nil) {
        source = name_id(depends_on.to_string(nullptr));
        RenderResource* dependency = source ? find_source(source, parent) : nullptr;
        if (!dependency) {
            log_info("RenderResourceSet", "'%s' depends on a resource found in neither set", name);
            return nullptr;
        }
        // No width or height is read here; the target carries its source, scales and alignments
        // instead. source goes back to the entry so that copy can find the dependency again by
        // name.
        auto* target = make_or_die<SizedRenderTarget>("a render resource set", allocator_);
        target->dependency = dependency;
        target->w_scale = element.get("w_scale").to_float(1.0f);
        target->h_scale = element.get("h_scale").to_float(1.0f);
        target->width_align = u32(read_alignment(element, "width_align", name));
        target->height_align = u32(read_alignment(element, "height_align", name));
        read_target_common(*target, element);
        return target;
    }
    auto* target = make_or_die<RenderTarget>("a render resource set", allocator_);
    i32 width = element.get("width").to_int(-1);
    i32 height = element.get("height").to_int(-1);
    if (element.get("width_align").kind() != BinaryConfigKind::nil) {
        i32 align = read_alignment(element, "width_align", name);
        // Rounds up to a multiple of align: 1000 with align 64 gives 999 / 64 = 15, plus 1 is 16,
        // times 64 is 1024. Subtracting 1 first keeps an exact 1024 at 1024.
        width = align * ((width - 1) / align + 1);
    }
    if (element.get("height_align").kind() != BinaryConfigKind::nil) {
        i32 align = read_alignment(element, "height_align", name);
        height = align * ((height - 1) / align + 1);
    }
    const char* setting_name = element.get("size_from_render_setting").to_string(nullptr);
    const RenderSettings* settings = render_settings();
    if (setting_name && settings) {
        // The setting's size replaces the aligned one as it stands.
        const RenderVariant* setting = settings->find(IdHash32(setting_name).id);
        // A setting with fewer than two elements is logged and one that is not found is passed
        // over silently; either way the configured size stays.
        if (setting && setting->element_count() >= 2) {
            width = i32(setting->element(0));
            height = i32(setting->element(1));
        } else if (setting) {
            log_info("RenderResourceSet", "'%s': render setting '%s' is not a size", name,
                     setting_name);
        }
    }
    target->width = u32(width);
    target->height = u32(height);
    read_target_common(*target, element);
    return target;
}

RenderResource* RenderResourceSet::parse_texture(const BinaryConfigValue& element) {
    auto* texture = make_or_die<RenderTexture>("a render resource set", allocator_, allocator_);
    texture->width = u32(element.get("width").to_int(-1));
    texture->height = u32(element.get("height").to_int(-1));
    texture->mip_levels = u32(element.get("mip_levels").to_int(1));
    // Only cubes are told apart; any other image type, "image_3d" included, becomes type 0 with
    // depth 1.
    bool cube = equal(element.get("image_type").to_string(nullptr), "image_cube");
    texture->image_type = cube ? 2 : 0;
    texture->depth = cube ? 6 : 1;
    texture->pixel_format = pixel_format_from_name(element.get("format").to_string(nullptr), false);
    return texture;
}

RenderResource* RenderResourceSet::copy_description(const RenderResource& from) {
    RenderResource* made = nullptr;
    // The casts rely on kind naming the concrete type. A kind not listed gives null, which copy
    // stores as an entry without a description.
    switch (from.kind) {
    case render_resource_texture: {
        const auto& texture = static_cast<const RenderTexture&>(from);
        auto* copy = make_or_die<RenderTexture>("a render resource set", allocator_, allocator_);
        copy->pixel_format = texture.pixel_format;
        copy->image_type = texture.image_type;
        copy->width = texture.width;
        copy->height = texture.height;
        copy->depth = texture.depth;
        copy->mip_levels = texture.mip_levels;
        // Textures are copied field by field, with their data assigned into storage of the copy's
        // own; render targets below are copied whole by their copy constructor.
        copy->data.assign(texture.data);
        copy->category = texture.category;
        made = copy;
        break;
    }
    case render_resource_render_target:
        made = make_or_die<RenderTarget>("a render resource set", allocator_,
                                         static_cast<const RenderTarget&>(from));
        break;
    // The copy still points at the original's dependency until copy looks the source up again.
    case render_resource_sized_render_target:
        made = make_or_die<SizedRenderTarget>("a render resource set", allocator_,
                                              static_cast<const SizedRenderTarget&>(from));
        break;
    default:
        return nullptr;
    }
    // A copy is a description of its own: it gets its GPU resource when it is allocated.
    made->handle = no_render_handle;
    return made;
}

// Takes only descriptions made from allocator_. Null is accepted, so callers need not check
// entries that describe nothing. A texture has to be destroyed as its concrete type because it
// holds data.
void RenderResourceSet::free_description(RenderResource* resource) {
    if (!resource)
        return;
    if (resource->kind == render_resource_texture)
        delete_object(allocator_, static_cast<RenderTexture*>(resource));
    else
        allocator_.deallocate(resource); // render targets hold nothing of their own
}

void RenderResourceSet::copy(const RenderResourceSet& from) {
    parent_ = from.parent_;
    // The slots are overwritten without freeing what they held, which is why the set must be empty
    // beforehand.
    if (!entries_.resize(from.entries_.size()))
        show_fatal_error("Out of memory for a render resource set");
    for (u32 i = 0; i < from.entries_.size(); ++i) {
        ResourceEntry entry = from.entries_[i];
        if (entry.owned && !entry.external && entry.resource)
            entry.resource = copy_description(*entry.resource);
        // Each entry keeps its index, so the sorted order carries over and find works as soon as
        // this loop ends.
        entries_[i] = entry;
    }
    // Sources are found again by name, so that the copies depend on each other and not on the
    // template's descriptions, which are never allocated.
    // A target whose source is gone is dropped, and so, on the next pass, are those sized after it.
    bool dropped = true;
    // Entries are in hash order, so B, sized after A, may be linked to A just before A is dropped.
    // The next pass looks B's source up again and finds it gone, unless the parent has that name.
    // Every further pass needs at least one drop, so the loop ends.
    while (dropped) {
        dropped = false;
        for (ResourceEntry& entry : entries_) {
            if (!entry.owned || !entry.resource ||
                entry.resource->kind != render_resource_sized_render_target)
                continue;
            auto* target = static_cast<SizedRenderTarget*>(entry.resource);
            target->dependency = find_source(entry.source, parent_);
            if (!target->dependency) {
                log_info("RenderResourceSet", "A copied target's source is gone");
                free_description(target);
                entry.resource = nullptr;
                dropped = true;
            }
        }
    }
    // Runs after the loop because targets dropped there are already freed; an alias naming one now
    // finds the null left in its entry.
    for (ResourceEntry& entry : entries_) {
        if (entry.alias)
            entry.resource = find(entry.source);
    }
}

void RenderResourceSet::set(u32 name, RenderResource* resource) {
    // Finds the first entry of the name, the one find returns; later entries of that name are left
    // as they are.
    ResourceEntry* at =
        std::lower_bound(entries_.begin(), entries_.end(), name,
                         [](const ResourceEntry& entry, u32 key) { return entry.name < key; });
    if (at == entries_.end() || at->name != name) {
        insert({name, resource, false, false, false, 0});
        return;
    }
    // Passing the description the entry already holds must not free it, or the entry would be left
    // pointing at freed memory.
    if (at->owned && !at->external && at->resource != resource) {
        RenderResource* replaced = at->resource;
        // Aliases holding the old description are emptied before it is freed. They are not moved
        // to the new one, even though they name this entry.
        for (ResourceEntry& entry : entries_) {
            if (entry.alias && entry.resource == replaced)
                entry.resource = nullptr;
        }
        free_description(replaced);
    }
    *at = {name, resource, false, false, false, 0};
}

// Only pointers are shared: other or its owners keep the descriptions, which must outlive their
// use here. Its aliases arrive as plain given entries, so clear keeps them.
void RenderResourceSet::add_all(const RenderResourceSet& other) {
    for (const ResourceEntry& entry : other.entries_)
        set(entry.name, entry.resource);
}

void RenderResourceSet::clear() {
    // Compacts in place: kept never passes the entry being read, and the survivors keep their
    // sorted order. Owned, given, alias, given leaves the two given entries at 0 and 1.
    u32 kept = 0;
    for (ResourceEntry& entry : entries_) {
        if (entry.owned && !entry.external)
            free_description(entry.resource);
        if (!entry.owned && !entry.alias)
            entries_[kept++] = entry;
    }
    entries_.resize(kept);
}

// Goes in name hash order, not in the order of the configuration list.
void RenderResourceSet::allocate_owned(RenderResourceContext& context) {
    for (ResourceEntry& entry : entries_) {
        if (entry.owned && !entry.external && entry.resource)
            context.allocate(entry.resource);
    }
}

// Must run before clear, which drops the entries through which the descriptions are reached. The
// descriptions themselves stay.
void RenderResourceSet::release_owned(RenderResourceContext& context) {
    for (ResourceEntry& entry : entries_) {
        if (entry.owned && !entry.external && entry.resource)
            context.release(entry.resource);
    }
}

} // namespace korvalin
