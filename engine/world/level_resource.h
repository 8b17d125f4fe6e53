// LevelResource: a loaded "level" resource, a placed arrangement of content kept in memory as one
// block exactly as stored. Every table is reached through a u32 offset from the start of the
// block, and the readers below compute addresses on demand; only the two embedded unit
// geometries (the prototype and the volumes) are decoded, at load, into MeshGeometry objects
// whose addresses go into the block's two pointer slots. A `const LevelResource*` is the block's
// address, which is the resource's data pointer.
//
// The block (little-endian u32 words unless said otherwise), header:
//   0 not read        4 unit count N       8 background count B (the last B units)
//   12 per-unit data table: N words, each 0 or the offset of that unit's data entries
//   16 light overrides: u32 count, 60-byte records      20/24 prototype geometry offset/size
//   28 flow graph      32 flow instance template (the graph's own instance size)
//   36/40 static boxes (88 bytes)    44/48 flow unit links (12 bytes)   52 navigation data
//   56 level data entries   60/64 particle effects (56 bytes)   68/72 splines   76/80 volumes
//   84/88 volume geometries: {u32 offset, u32 size} each   92/96 object set name offsets
//   100..112 object-set lists of units, particle effects, static boxes, sound-scape entries:
//            {u32 count, u32 offset of count IdHash32 ids} per object
//   116/120 nested levels (56 bytes)   124 scatter   128 sound scape (leading u32 entry count)
//   132 story table: u32 s, s x {u32 name, u32 offset from the end of the table}
//   136 prototype MeshGeometry*, 144 MeshGeometry** of the volume geometries (written at load)
//   152 N unit records of 72 bytes
// A data entry list is a u32 count, then entries: u32 depth d (0: an empty entry), d IdHash32
// keys (the tables to descend, then the value's key), u32 kind; kind 1 (bool) and 2 (float) carry
// 4 bytes, kind 3 (string) u32 length L and L bytes ending in a NUL, padded to 4 bytes; other
// kinds carry nothing. Offsets 0 mean "absent" only for the per-unit data words, the navigation
// data, scatter, sound scape and story table, and a prototype size of 0.
//
// Threads: load runs on the loader thread and touches only the new block; everything else runs
// on the main thread. The block is read-only after load, except the two pointer slots and the
// sub-flow fields of its flow graph, which the graph's owner resolves.
//
// Failure: the block is outside input. At load it is checked once, whole: every offset, count
// and record table lies inside the block, aligned for its records (8 bytes for those holding
// 64-bit names, else 4) and past the header; unit, flow node, polygon vertex and object indices
// name what exists; strings end inside the block; every table keeps clear of the bytes written
// after load; and each embedded geometry is read through a stream that stops at its range's end.
// A block that fails is refused: the load logs "Resource damaged: NAME.level ..." and gives null,
// so the resource is missing and lookups fall back to the type's default. A load without memory
// gives null too. Once accepted, the readers trust the block: indices past a count are the
// caller's fault.
#pragma once

#include "foundation/math/matrix.h"
#include "renderer/twins/render_light.h"
#include "resource/resource_type_of.h"
#include "script/flow/flow_resource.h"

namespace korvalin {

class InputArchive;
class MeshGeometry;
class RenderResourceContext;
struct EntryProperties;
struct OrientationOverride;

struct LevelUnitRecord {
    u64 id;       // the spawned unit's id is this XOR the level's name
    u64 unit;     // IdHash64 of the "unit" resource
    u64 material; // IdHash64 of a "material" resource; 0: the unit's default
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
    u32 override_count;
    u32 overrides; // offset of override_count OrientationOverride entries
};
static_assert(sizeof(LevelUnitRecord) == 72);

struct LevelLightOverride {
    u32 unit;  // index of the level's unit
    u32 light; // IdHash32 of the light's name
    LightSettings settings;
};
static_assert(sizeof(LevelLightOverride) == 60);

struct LevelStaticBox {
    Matrix4x4 pose; // level space
    Vector3 half_extents;
    u32 flow_node;
    u32 actor_template; // PhysicsProperties ids
    u32 shape_template;
};
static_assert(sizeof(LevelStaticBox) == 88);

struct LevelUnitLink {
    u32 unit;
    u32 flow_node;
    u32 unused;
};
static_assert(sizeof(LevelUnitLink) == 12);

struct LevelParticleEffect {
    u64 effect; // IdHash64 of the "particles" resource
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
    u32 start_at_spawn; // nonzero: started when the level spawns
    u32 unused;
};
static_assert(sizeof(LevelParticleEffect) == 56);

struct LevelNestedLevel {
    u64 id;    // the nested level's name is this XOR the parent's
    u64 level; // IdHash64 of the "level" resource
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
};
static_assert(sizeof(LevelNestedLevel) == 56);

struct VolumeVertex {
    f32 x, y;
};

struct VolumeTriangle {
    f32 weight;
    u32 vertex[3];
};

// A prism over a polygon in its local x/y plane, between local min.z and max.z; several volumes
// may share a name. The polygon's vertices follow the record; the triangles lie at
// triangle_offset from its start.
struct LevelVolume {
    Matrix4x4 pose; // volume space to level space
    Vector3 min;
    Vector3 max;
    Matrix4x4 inverse_pose;
    u32 name; // IdHash32
    f32 total_weight;
    u32 triangle_count;
    u32 triangle_offset;
    u32 vertex_count;

    const VolumeVertex* vertices() const {
        return reinterpret_cast<const VolumeVertex*>(reinterpret_cast<const u8*>(this) +
                                                     sizeof(LevelVolume));
    }
    const VolumeTriangle* triangles() const {
        return reinterpret_cast<const VolumeTriangle*>(reinterpret_cast<const u8*>(this) +
                                                       triangle_offset);
    }
    // Bytes to the next volume.
    u32 stride() const { return sizeof(LevelVolume) + 8 * vertex_count + 16 * triangle_count; }
};
static_assert(sizeof(LevelVolume) == 172);

struct LevelSpline {
    u32 point_count = 0;
    const Vector3* points = nullptr; // level space; null when there is no such spline
};

// Bytes whose inner format belongs to another subsystem (navigation data, scatter, sound scape,
// a story): where they start and how many bytes the block has from there on. Null when absent.
struct LevelBytes {
    const u8* data = nullptr;
    u32 size = 0;
};

// The object sets (IdHash32 ids) one object belongs to.
struct ObjectSetList {
    u32 count = 0;
    const u32* ids = nullptr;

    bool contains(u32 id) const;
};

// One data entry as it is stored; size is the bytes it takes.
struct LevelDataEntry {
    u32 depth = 0;
    const u8* keys = nullptr; // depth u32 words, not necessarily aligned
    u32 kind = 0;
    const u8* value = nullptr; // kinds 1 and 2: 4 bytes; kind 3: value_size bytes; else null
    u32 value_size = 0;
    u32 size = 0;

    u32 key(u32 i) const { return flow_word(keys, 4 * i); }
};

// The entry at data, of which available bytes are in the block; false when it does not fit (or a
// string does not end in a NUL).
bool read_level_data_entry(const u8* data, u64 available, LevelDataEntry& out);

class LevelResource {
public:
    static constexpr u64 type_id = 0x2a690fd348fe9ac5ull;
    static constexpr u32 header_size = 152;
    static constexpr u32 prototype_slot = 136;
    static constexpr u32 volume_geometry_slot = 144;

    LevelResource() = delete;
    LevelResource(const LevelResource&) = delete;
    LevelResource& operator=(const LevelResource&) = delete;

    // Null when the size bytes at block are a well-formed level block, else what is wrong ("has
    // ..."). The block must be 16-byte aligned and writable: the sub-flow fields of its flow graph
    // are cleared for their owners to fill (FlowResource::check_loaded), and the loader names the
    // graph's slot table, which it keeps just past the block, in the graph's header. A flow graph's own
    // problem goes to detail ("" otherwise). Its bookkeeping comes from the default allocator;
    // without memory the block is refused.
    static const char* check(u8* block, u64 size, const char** detail = nullptr);

    u32 word(u32 offset) const { return flow_word(bytes(), offset); }

    u32 unit_count() const { return word(4); }
    u32 background_unit_count() const { return word(8); }
    const LevelUnitRecord& unit(u32 i) const { return records<LevelUnitRecord>(header_size)[i]; }
    const OrientationOverride* orientation_overrides(u32 i) const;
    // The data entry list of unit i; null when it has none.
    const u8* unit_data(u32 i) const;
    const u8* level_data() const { return bytes() + word(56); }

    u32 light_override_count() const { return word(word(16)); }
    const LevelLightOverride* light_overrides() const {
        return records<LevelLightOverride>(word(16) + 4);
    }

    MeshGeometry* prototype() const { return pointer_slot<MeshGeometry*>(prototype_slot); }
    u32 volume_geometry_count() const { return word(84); }
    // Null when the level has no volume geometries.
    MeshGeometry* const* volume_geometries() const {
        return pointer_slot<MeshGeometry* const*>(volume_geometry_slot);
    }

    // The level's flow graph over the bytes from its start to the end of the block.
    FlowResource flow() const;
    const u8* flow_instance_template() const { return bytes() + word(32); }

    u32 static_box_count() const { return word(36); }
    const LevelStaticBox* static_boxes() const { return records<LevelStaticBox>(word(40)); }
    u32 unit_link_count() const { return word(44); }
    const LevelUnitLink* unit_links() const { return records<LevelUnitLink>(word(48)); }
    u32 particle_effect_count() const { return word(60); }
    const LevelParticleEffect* particle_effects() const {
        return records<LevelParticleEffect>(word(64));
    }
    u32 nested_level_count() const { return word(116); }
    const LevelNestedLevel* nested_levels() const { return records<LevelNestedLevel>(word(120)); }

    LevelBytes navigation_data() const { return optional_bytes(52); }
    LevelBytes scatter() const { return optional_bytes(124); }
    LevelBytes sound_scape() const { return optional_bytes(128); }
    u32 sound_scape_entry_count() const { return word(128) ? word(word(128)) : 0; }

    u32 spline_count() const { return word(68); }
    // The first spline of that name; empty when there is none.
    LevelSpline spline(u32 name) const;
    // Empty when i is past the last spline.
    LevelSpline spline_by_index(u32 i) const;

    u32 volume_count() const { return word(76); }
    // Calls f(volume) for each volume in block order.
    template <class F> void each_volume(F f) const {
        const u8* at = bytes() + word(80);
        for (u32 i = 0; i < volume_count(); ++i) {
            const auto& volume = *reinterpret_cast<const LevelVolume*>(at);
            f(volume);
            at += volume.stride();
        }
    }

    u32 object_set_count() const { return word(92); }
    const char* object_set_name(u32 i) const {
        return reinterpret_cast<const char*>(bytes() + word(word(96) + 4 * i));
    }
    ObjectSetList unit_object_sets(u32 i) const { return object_sets(100, i); }
    ObjectSetList particle_effect_object_sets(u32 i) const { return object_sets(104, i); }
    ObjectSetList static_box_object_sets(u32 i) const { return object_sets(108, i); }
    ObjectSetList sound_scape_object_sets(u32 i) const { return object_sets(112, i); }
    bool unit_in_object_set(u32 i, u32 set) const { return unit_object_sets(i).contains(set); }

    // The story of the first table entry with that name; null when there is no table or entry.
    LevelBytes story(u32 name) const;
    u32 story_count() const { return word(132) ? word(word(132)) : 0; }
    // Null when i is past the last story.
    LevelBytes story_by_index(u32 i) const;

    // The block's size in bytes (kept by the load just before the block).
    u64 size() const;

private:
    const u8* bytes() const { return reinterpret_cast<const u8*>(this); }
    template <class T> const T* records(u32 offset) const {
        return reinterpret_cast<const T*>(bytes() + offset);
    }
    template <class T> T pointer_slot(u32 offset) const {
        T value;
        __builtin_memcpy(&value, bytes() + offset, sizeof value);
        return value;
    }
    LevelBytes optional_bytes(u32 header_offset) const;
    ObjectSetList object_sets(u32 header_offset, u32 i) const;
};

// The type's callbacks; user is the PhysicsSdk** where the application keeps its SDK (the SDK may
// be null: bring-in then makes no physics meshes).
void* load_level_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext* context, const EntryProperties* properties);
void unload_level_resource(void* user, void* data, Allocator& allocator,
                           RenderResourceContext* context);
void bring_in_level_resource(void* user, void* data);
void bring_out_level_resource(void* user, void* data);

template <> struct ResourceTypeOf<LevelResource> { static constexpr const char* name = "level"; };

} // namespace korvalin
