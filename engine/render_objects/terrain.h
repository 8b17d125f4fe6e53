// Terrain: a unit's terrain, built from one terrain record of its unit resource. It resolves the
// layers' textures, clones the materials the terrain draws with (each sub-layer's and the base
// material, from the unit's materials), registers the decoration meshes of its material layers
// in its own MeshDatabase, and sends its few changes to its render-side twin (RenderTerrain)
// through the world's state-reflection stream. The unit registers the twin when the record's
// flags & 3 is not 0 and hands the terrain to the world's terrain decoration.
//
// Scripts hold a terrain by its handle (script_handle.h).
//
// Heights: when its record carries the height map's samples (terrain_data.h), the terrain keeps
// them in its own allocator as height-field samples (TerrainHeightSample), which scripts may
// change and the unit's height-field actors take (Unit::update_terrain_height_fields).
//
// Ownership: owned by its unit, which destroys the twin first; the destructor destroys the
// clones' twins, then frees the clones, the mesh database and the table. The TerrainData belongs
// to the unit resource. Threads: main thread only. Failure: a texture that is not loaded is the
// resource system's default (logged there); a material id the unit's materials lack gets no
// clone (logged) and no table entry; without memory a clone or table entry is left out.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "render_objects/mesh_database.h"
#include "render_objects/terrain_data.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/twins/terrain_settings.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

class CommandBuffer;
class Material;
class MaterialManager;
class ResourceManager;

// What a terrain reaches of its world. Any may be null: no textures or meshes are then found,
// and no twins are made.
struct TerrainWorld {
    ResourceManager* resources = nullptr;
    StateReflectionWriter* writer = nullptr;
    DecorationMeshSource* meshes = nullptr;
};

// One sample as physics height fields take them: a 16-bit height, then two material bytes (0).
struct TerrainHeightSample {
    i16 height;
    u8 material0;
    u8 material1;
};
static_assert(sizeof(TerrainHeightSample) == 4);

class Terrain {
public:
    static constexpr u32 script_tag = script_type_tag::terrain;
    // Bits of the template's flags that give the terrain a render-side twin.
    static constexpr u32 render_flags = 3;

    struct MaterialEntry {
        u32 id; // IdHash32
        Material* material;
    };

    Terrain(Allocator& allocator, const TerrainData& terrain_template,
            const MaterialManager* unit_materials, const TerrainWorld& world);
    ~Terrain();
    Terrain(const Terrain&) = delete;
    Terrain& operator=(const Terrain&) = delete;

    // world_poses is the scene graph's array of node world matrices; it outlives the terrain.
    void link_to(const Matrix4x4* world_poses) { world_poses_ = world_poses; }
    const Matrix4x4& world_pose() const { return world_poses_[node]; }

    // Registers the twin, placed by node of the unit's render-side scene graph of that handle.
    // Nothing when flags & 3 is 0 or the terrain has a twin already.
    void create_twin(StateReflectionWriter& writer, u32 scene_graph);

    // Nothing when flags & 3 is 0; otherwise the visibility message (its twin's culling entries
    // follow it).
    void set_visibility(bool visible);
    // Nothing without a twin (the mask is kept) or for the mask it has; else stores and posts it.
    void set_shader_pass_flags(u64 mask);
    // The sub_layer-th value of the first property of that id, layers and their properties in
    // order; 0 for a sub-layer of 4 or more or when no property has the id.
    u32 query_material(u32 property, u32 sub_layer) const;
    // The height samples its unit's height fields take, rows x columns, row by row; null when
    // its record carries none (or memory ran out), and the counts are then 0.
    const TerrainHeightSample* height_samples() const {
        return height_samples_.empty() ? nullptr : height_samples_.data();
    }
    u32 height_rows() const { return height_rows_; }
    u32 height_columns() const { return height_columns_; }
    // The terrain's height, from 0 to its bounds' height, one sample in every
    // height_sample_step(); a sample outside the map reads 0 and writes nothing (false).
    f32 height(u32 row, u32 column) const;
    // Clamps the height to 0 .. the bounds' height and rounds it to the nearest step. The unit's
    // height fields take it when Unit::update_terrain_height_fields is next called.
    bool set_height(u32 row, u32 column, f32 height);
    f32 height_sample_step() const;
    // The first word the template is read with is its name (IdHash32).
    u32 name() const { return terrain_template->word_c; }

    // The material table, sorted by id; equal ids keep the order they were made in.
    const PodArray<MaterialEntry>& materials() const { return materials_; }
    // The entry of that id by halving the table; null when there is none.
    Material* find_material(u32 id) const;
    bool has_twin() const { return link.handle != 0xFFFFFFFFu && link.stream && *link.stream; }

    u32 tag = script_tag;
    u32 script_handle = no_script_handle;
    const TerrainData* terrain_template;
    ReflectionLink link;
    u32 node = 0;
    u32 flags;
    TerrainSettings settings;
    u64 shader_pass_flags = 0;
    MeshDatabase meshes;

private:
    // False when the unit lacks the material (logged) or memory runs out.
    bool add_material(u32 id, const MaterialManager* unit_materials);
    // Copies the record's height samples, when its extra data holds a well-formed set.
    void read_heights();
    template <class Body> void post(CommandBuffer& buffer, u32 kind, const Body& body);

    Allocator* allocator_;
    StateReflectionWriter* writer_;
    PodArray<MaterialEntry> materials_;
    PodArray<TerrainHeightSample> height_samples_;
    u32 height_rows_ = 0;
    u32 height_columns_ = 0;
    const Matrix4x4* world_poses_ = nullptr;
};

} // namespace korvalin
