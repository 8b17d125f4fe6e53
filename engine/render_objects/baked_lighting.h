// Baked lighting: a second per-vertex colour stream of precomputed light for the meshes of the
// units a level spawned. Every World owns one BakedLighting. It lists the units that take part
// and binds each of their meshes that has a second colour channel (COLOR, semantic index 1) to a
// default stream of 200,000 opaque white colours, until a "baked_lighting" resource is mapped,
// which rebinds the meshes it has data for to its own streams.
//
// The mapped resources are "baked_lighting" blobs (baked_lighting_resource.h).
//
// BakedLighting: owned by its World, made from its allocator; main thread only. The constructor
// and destructor wait until the render thread has created or released the default stream (when
// the world renders; otherwise its handle stays -1 and messages still carry it). Units are held
// as the world describes them (BakedUnit): a listed unit must be removed before it goes, which
// the World does whenever it takes a unit out of its lists. Nothing fails: unknown units, mesh
// indices and level ids are skipped without a message.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/component_store.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class Allocator;
class MeshObject;
class RenderInterface;
class RenderObjectsWorld;
class ResourceManager;

// A unit as baked lighting sees it: its World owner word, its level id (0: not spawned by a
// level, never taking part) and its meshes, a run that stays in place while the unit lives.
struct BakedUnit {
    u64 owner = 0;
    u64 level_id = 0;
    ComponentRun<MeshObject> meshes;
};

class BakedLighting {
public:
    static constexpr u32 default_stream_elements = 200000;

    // units is the World's view of its units. render_interface may be null (the world does not
    // render).
    BakedLighting(Allocator& allocator, RenderInterface* render_interface,
                  RenderObjectsWorld* units);
    ~BakedLighting();
    BakedLighting(const BakedLighting&) = delete;
    BakedLighting& operator=(const BakedLighting&) = delete;

    // The baked lighting of the live World at that address (world_render_side.h); null for none.
    static BakedLighting* of_world(const void* world);

    // Nothing for level id 0 or a unit already listed; else binds its meshes to the default
    // stream and lists it.
    void add_unit(const BakedUnit& unit);
    // Nothing for level id 0; else unlists it if listed and, listed or not, unbinds its meshes
    // from the default stream.
    void remove_unit(const BakedUnit& unit);
    // Unbinds every listed unit's meshes from the default stream and empties the list; the
    // mapped name stays.
    void reset_units();
    // Unmaps what is mapped, then maps the named resource and remembers its name.
    void map(ResourceManager& resources, u64 name);
    void unmap(ResourceManager& resources);
    // Mode 0 rebinds the meshes the resource has streams for from the default stream to those;
    // mode 1 undoes that. Only meshes whose vertex count equals the stream's element count.
    void apply_map(ResourceManager& resources, u64 name, u32 mode);

    u32 default_stream_handle() const { return default_stream_.handle; }
    u64 mapped() const { return mapped_; }
    const PodArray<BakedUnit>& units() const { return units_; }
    RenderObjectsWorld* world_units() const { return world_units_; }

private:
    void post_default(const BakedUnit& unit, bool add);

    RenderInterface* render_interface_;
    RenderObjectsWorld* world_units_;
    PodArray<BakedUnit> units_;
    u64 mapped_ = 0;
    PodArray<u8> default_data_;
    RenderVertexStream default_stream_;
};

// Whether the mesh's vertex format has a second colour channel.
bool takes_baked_lighting(const MeshObject& mesh);

} // namespace korvalin
