/*
 * Builds a unit's terrain from its template and tells the render side about changes. The
 * constructor reads the heights, fills settings from the layers, clones the materials into a
 * table, sorts it and gives the clones their twins. create_twin depends on that work, since it
 * passes on the clones' handles along with settings, patches and meshes; later changes go out as
 * messages through post. The height samples are not part of the twin's description: height and
 * set_height work on them here.
 */
#include "render_objects/terrain.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/render_terrain.h"
#include "renderer/world/render_world.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

Terrain::Terrain(Allocator& allocator, const TerrainData& terrain_template,
                 const MaterialManager* unit_materials, const TerrainWorld& world)
    : terrain_template(&terrain_template), flags(terrain_template.flags), settings{},
      meshes(allocator, world.writer, world.meshes), allocator_(&allocator),
      writer_(world.writer), materials_(allocator), height_samples_(allocator) {
    read_heights();
    u32 layer_count = std::min(terrain_template.layer_count, TerrainSettings::max_layers);
    for (u32 i = 0; i < layer_count; ++i) {
        const TerrainLayerData& source = terrain_template.layers[i];
        TerrainLayer& layer = settings.layers[i];
        layer.texture = world.resources ? texture_by_name(source.texture, *world.resources)
                                        : nullptr;
        layer.kind = source.kind;
        if (source.kind != terrain_layer_material)
            continue;
        for (u32 k = 0; k < 4; ++k) {
            TerrainSubLayer& sub_layer = layer.sub_layers[k];
            for (u32 j = 0; j < 4; ++j) {
                const TerrainDecorationSlot& slot = source.sub_layers[k].slots[j];
                sub_layer.densities[j] = slot.density;
                sub_layer.mesh_indices[j] =
                    slot.unit_resource == 0
                        ? -1
                        : meshes.find_or_add(slot.unit_resource, slot.mesh, world.resources);
            }
            u32 id = source.sub_layer_materials[k];
            if (id == 0)
                continue;
            // An id the unit lacks stays unset: nothing reads a material for it.
            if (add_material(id, unit_materials))
                layer.sub_layer_materials[k] = id;
        }
    }
    settings.layer_count = layer_count;
    settings.base_material = terrain_template.base_material;
    add_material(terrain_template.base_material, unit_materials);
    // Has to follow the last add_material, because find_material needs ascending ids. An id named
    // by two sub-layers is cloned twice, and its rows end up side by side.
    std::stable_sort(materials_.begin(), materials_.end(),
                     [](const MaterialEntry& a, const MaterialEntry& b) { return a.id < b.id; });
    // The clones need their twins before create_twin runs, which copies each clone's link.handle
    // into the description.
    if (writer_) {
        for (MaterialEntry& entry : materials_)
            RenderWorld::create_object(*writer_, *entry.material);
    }
}

Terrain::~Terrain() {
    retire_script_handle(script_handle);
    for (MaterialEntry& entry : materials_) {
        // The twin went first (the unit's teardown); the clones' twins would otherwise stay.
        if (writer_ && entry.material->link.handle != 0xFFFFFFFFu)
            RenderWorld::destroy_object(*writer_, entry.material->link.handle);
        entry.material->release();
        allocator_->deallocate(entry.material);
    }
}

bool Terrain::add_material(u32 id, const MaterialManager* unit_materials) {
    if (id == 0)
        return false;
    const Material* source = unit_materials ? unit_materials->find_material(id) : nullptr;
    if (!source) {
        log_info("Terrain", "Terrain %s names material %s, which its unit lacks",
                 IdHash32::to_string(IdHash32(name())), IdHash32::to_string(IdHash32(id)));
        return false;
    }
    void* memory = allocator_->allocate(sizeof(Material), alignof(Material)).pointer;
    Material* clone = memory ? Material::clone(memory, *allocator_, *source) : nullptr;
    if (!clone) {
        if (memory)
            allocator_->deallocate(memory);
        return false;
    }
    u32 count = materials_.size();
    materials_.push_back({id, clone});
    // An unchanged size means push_back found no memory. The clone would then have no owner, so it
    // is undone here.
    if (materials_.size() == count) {
        clone->release();
        allocator_->deallocate(clone);
        return false;
    }
    return true;
}

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of the data matters:
// 01 02 00 00 gives 0x201, or 513.
u32 little_u32(const u8* bytes) {
    return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
}

} // namespace

void Terrain::read_heights() {
    // The extra data comes from outside: anything but a complete, well-formed set is no heights.
    const PodArray<u8>& extra = terrain_template->extra;
    if (extra.size() < terrain_heights_header_bytes || little_u32(extra.data()) != terrain_heights_tag)
        return;
    u32 columns = little_u32(extra.data() + 4), rows = little_u32(extra.data() + 8);
    // With both counts capped at 0x8000, columns * rows is at most 2^30 and fits a u32. The size
    // must match exactly: 3 columns and 2 rows need 12 bytes after the header.
    if (columns < 2 || rows < 2 || columns > 0x8000u || rows > 0x8000u ||
        u64(extra.size()) != terrain_heights_header_bytes + 2ull * columns * rows)
        return;
    if (!height_samples_.resize(columns * rows)) {
        log_info("Terrain", "Terrain %s has no memory for its heights",
                 IdHash32::to_string(IdHash32(name())));
        return;
    }
    const u8* heights = extra.data() + terrain_heights_header_bytes;
    for (u32 i = 0; i < columns * rows; ++i) {
        // The stored sample is unsigned, so it is widened and capped before the cast; 65535 cast
        // straight to i16 would read as -1.
        i32 value = i32(u32(heights[2 * i]) | u32(heights[2 * i + 1]) << 8);
        height_samples_[i] = {i16(std::min(value, terrain_height_sample_max)), 0, 0};
    }
    // Set last: after any earlier return both counts are still 0, and height and set_height turn
    // down every index.
    height_columns_ = columns;
    height_rows_ = rows;
}

f32 Terrain::height_sample_step() const {
    return (terrain_template->bounds_max.z - terrain_template->bounds_min.z) /
           f32(terrain_height_sample_max);
}

f32 Terrain::height(u32 row, u32 column) const {
    if (row >= height_rows_ || column >= height_columns_)
        return 0.0f;
    // With 5 columns, row 2 and column 3 give sample 13. The result is measured up from
    // bounds_min.z, which is not added.
    return f32(height_samples_[row * height_columns_ + column].height) * height_sample_step();
}

bool Terrain::set_height(u32 row, u32 column, f32 height) {
    if (row >= height_rows_ || column >= height_columns_)
        return false;
    f32 step = height_sample_step();
    // Bounds without height have a step of 0, and the sample is then 0 rather than a division by
    // zero. With a step of 0.5, a height of 10.3 is 20.6 steps, is stored as 21 and reads back as
    // 10.5.
    f32 sample = step > 0.0f ? height / step : 0.0f;
    // NaN falls to 0 with the low clamp.
    sample = sample >= 0.0f ? std::min(sample, f32(terrain_height_sample_max)) : 0.0f;
    height_samples_[row * height_columns_ + column].height = i16(std::lround(sample));
    return true;
}

// Searches from lo up to but not including hi: for 9 in 2, 5, 9 the middle is 5, lo becomes 2 and
// the next middle matches. Among equal ids it returns the one the halving meets first: for 5 in 5,
// 5, 8, the second.
Material* Terrain::find_material(u32 id) const {
    u32 lo = 0, hi = materials_.size();
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (materials_[mid].id == id)
            return materials_[mid].material;
        if (materials_[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

void Terrain::create_twin(StateReflectionWriter& writer, u32 scene_graph) {
    if (!(flags & render_flags))
        return;
    const TerrainData& t = *terrain_template;
    PodArray<u32> handles(*allocator_);
    handles.resize(2 * materials_.size());
    // The size test covers a failed resize: nothing is written, and material_count below comes
    // from the real size. Three materials make six words, an id and a handle each, and a count of
    // 3.
    for (u32 i = 0; i < materials_.size() && handles.size() == 2 * materials_.size(); ++i) {
        handles[2 * i] = materials_[i].id;
        handles[2 * i + 1] = materials_[i].material->link.handle;
    }
    RenderTerrainDescription description{};
    description.placement = {flags & render_flags,
                             scene_graph,
                             node,
                             {t.bounds_min.x, t.bounds_min.y, t.bounds_min.z},
                             {t.bounds_max.x, t.bounds_max.y, t.bounds_max.z}};
    description.patch_nodes = t.patch_nodes.data();
    description.patch_node_count = t.patch_nodes.size();
    description.settings = &settings;
    description.shader_pass_flags = shader_pass_flags;
    description.materials = reinterpret_cast<const u32(*)[2]>(handles.data());
    description.material_count = handles.size() / 2;
    description.meshes = &meshes.entries();
    // The lambda refers to description, which points at the local handles, so the twin has to be
    // built before this function returns.
    RenderWorld::register_object(writer, link, [&](Allocator& twins) {
        return make_object<RenderTerrain>(twins, description, twins);
    });
}

template <class Body> void Terrain::post(CommandBuffer& buffer, u32 kind, const Body& body) {
    // link.handle selects the twin and kind says what body holds. Callers take the buffer from
    // link.stream, so they check has_twin first.
    write_reflection_message(buffer, kind, render_object_type_ids[render_type_terrain],
                             link.handle, body);
}

void Terrain::set_visibility(bool visible) {
    if (!(flags & render_flags) || !has_twin())
        return;
    // Visibility changes culling sets, which the render world applies with the creations.
    post((*link.stream)->create_buffer(), terrain_set_visibility,
         TerrainSetVisibility{flags & render_flags, visible ? 1u : 0u});
}

void Terrain::set_shader_pass_flags(u64 mask) {
    if (!has_twin() || mask == shader_pass_flags)
        return;
    shader_pass_flags = mask;
    post((*link.stream)->update_buffer(0), terrain_set_pass_flags, TerrainSetPassFlags{mask});
}

u32 Terrain::query_material(u32 property, u32 sub_layer) const {
    if (sub_layer >= 4)
        return 0;
    // Searches the template, not settings, so layers of every kind count. Both stored counts are
    // capped to keep the loops within the limits.
    u32 layer_count = std::min(terrain_template->layer_count, TerrainData::max_layers);
    for (u32 i = 0; i < layer_count; ++i) {
        const TerrainLayerData& layer = terrain_template->layers[i];
        u32 count = std::min(layer.property_count, TerrainLayerData::max_properties);
        for (u32 p = 0; p < count; ++p) {
            // The first match ends the search, even when its value is 0.
            if (layer.properties[p].id == property)
                return layer.properties[p].values[sub_layer];
        }
    }
    return 0;
}

} // namespace korvalin
