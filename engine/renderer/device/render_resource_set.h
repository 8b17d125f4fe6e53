// RenderResourceSet: named render resource descriptions (render targets, textures, aliases) that
// layers, resource generators and viewports look up by the IdHash32 of their name. Entries are
// kept sorted by name; among entries of one name the first added is the one found.
//
// A resource list in the render configuration is an array of objects with "type" and "name":
// "render_target" (sized after another target when it has "depends_on"), "texture" (a loaded
// texture resource when it has "resource"), "alias" (another name for an entry already in the
// set) and "static_branch" (the chosen side read in its place).
//
// Ownership: descriptions the set builds from configuration, and the copies it makes of them,
// belong to the set and come from its "RenderResourceSet" allocator; so does the entry array. A
// texture shared with a loaded texture resource (external) and descriptions given to set() belong
// to others: the set never frees or releases them. clear() drops the entries that came from
// configuration (aliases included, so that no alias outlives what it names) and keeps the ones
// given to set(), such as the global set's "back_buffer".
//
// Threads: no lock on the entries. The global set is filled and cleared on the main thread while
// the render thread is flushed; viewport and render-time sets are used on the render thread.
//
// Failure: no entry fails the list. Values of the wrong type read as their defaults; an entry
// without "name", a sized target whose source is in neither set and an alias of an absent name
// are logged and get no description; out of memory ends the process through the fatal path.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

struct RenderResource;
class RenderResourceContext;
class ResourceManager;

struct ResourceEntry {
    u32 name;                 // IdHash32
    RenderResource* resource; // null for an entry that describes nothing
    bool owned;               // came from configuration: the set created it (or shares a texture)
    bool external;            // a loaded texture resource's own description: never freed here
    bool alias;               // another entry's description: dropped by clear with the owned ones
    u32 source;               // IdHash32 of the alias's target or the sized target's source; 0 none
};

class RenderResourceSet {
public:
    explicit RenderResourceSet(Allocator& backing);
    ~RenderResourceSet();
    RenderResourceSet(const RenderResourceSet&) = delete;
    RenderResourceSet& operator=(const RenderResourceSet&) = delete;

    // Fills this (empty) set with the entries of from: owned descriptions are copied into this
    // set without a GPU resource, so each copy gets its own; textures of loaded resources and
    // entries given to set() are shared. Sized targets and aliases find their source again by
    // name, first among the copies, then in the parent set from's list was read with.
    void copy(const RenderResourceSet& from);

    // Adds each element of a resource list in order. resources (may be null) finds textures
    // named by "resource"; with a context, every description the set builds is allocated in it;
    // parent (may be null) is searched for the sources of sized targets missing from this set.
    // Static branches are decided against the process-wide render settings and caps.
    void load(const BinaryConfigValue& list, ResourceManager* resources,
              RenderResourceContext* context, const RenderResourceSet* parent);
    void add_entry(const BinaryConfigValue& element, ResourceManager* resources,
                   RenderResourceContext* context, const RenderResourceSet* parent);

    // Inserts or replaces the entry of that name, which is then neither owned nor external; the
    // set frees a description of its own that this replaces.
    void set(u32 name, RenderResource* resource);
    // set() for each of other's entries, in its order.
    void add_all(const RenderResourceSet& other);
    // Drops the owned and alias entries, freeing the owned descriptions that are not external.
    void clear();
    // Allocates, or releases, in the context every owned description that is not external.
    void allocate_owned(RenderResourceContext& context);
    void release_owned(RenderResourceContext& context);

    // The description of the first entry of that name; null when there is none.
    RenderResource* find(u32 name) const;

    const PodArray<ResourceEntry>& entries() const { return entries_; }
    Allocator& allocator() { return allocator_; }

private:
    // Inserts after the entries of the same name, so the first added stays the one found.
    void insert(const ResourceEntry& entry);
    // The description of the name here, else in parent.
    RenderResource* find_source(u32 name, const RenderResourceSet* parent) const;
    RenderResource* parse_render_target(const BinaryConfigValue& element, const char* name,
                                        u32& source, const RenderResourceSet* parent);
    RenderResource* parse_texture(const BinaryConfigValue& element);
    RenderResource* copy_description(const RenderResource& from);
    void free_description(RenderResource* resource);

    ProxyAllocator allocator_;
    PodArray<ResourceEntry> entries_;
    const RenderResourceSet* parent_ = nullptr;
};

// The engine pixel-format number of a format name, as a render target (for_target) or a texture
// accepts it: 37 (UNKNOWN) for null, 0 for a name that kind of entry does not accept.
u32 pixel_format_from_name(const char* name, bool for_target);

} // namespace korvalin
