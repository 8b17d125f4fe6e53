/*
 * Switches meshes between a shared white colour stream and the streams of a mapped resource by
 * posting add and remove messages that carry stream handles. Adding and removing units keeps a
 * list, and mapping walks the resource against a sorted copy of that list to find the meshes to
 * rebind. The default stream is created in the constructor, before any unit can be added, because
 * its handle goes into those messages.
 */
#include "render_objects/baked_lighting.h"

#include "render_objects/baked_lighting_resource.h"
#include "render_objects/world_render_side.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/render_interface.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/twins/mesh_object.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// Marks a default stream that was not created; the destructor tests for it.
constexpr u32 no_handle = 0xFFFFFFFFu;
// The vertex semantic of colours.
constexpr u32 semantic_color = 5;

} // namespace

// Scans the vertex layout, with the loop also capped at the channel array's size. Index 1 is the
// second colour channel, as indices start at 0.
bool takes_baked_lighting(const MeshObject& mesh) {
    const RenderVertexDeclaration& layout = mesh.geometry().layout;
    for (u32 i = 0; i < layout.channel_count && i < RenderVertexDeclaration::max_channels; ++i) {
        if (layout.channels[i].semantic == semantic_color && layout.channels[i].semantic_index == 1)
            return true;
    }
    return false;
}

BakedLighting::BakedLighting(Allocator& allocator, RenderInterface* render_interface,
                             RenderObjectsWorld* units)
    : render_interface_(render_interface), world_units_(units), units_(allocator),
      default_data_(allocator) {
    default_stream_.handle = no_handle;
    default_stream_.vertex_count = default_stream_elements;
    default_stream_.stride = 4;
    default_stream_.source_kind = stream_source_data;
    RenderResourceContext* context =
        render_interface_ ? render_interface_->resources().new_resource_context() : nullptr;
    // Four bytes of 0xFF per element make opaque white, 800,000 bytes in all.
    if (context && default_data_.resize(default_stream_elements * 4)) {
        std::memset(default_data_.data(), 0xFF, default_data_.size());
        default_stream_.source = default_data_.data();
        context->allocate(&default_stream_);
        render_interface_->resources().dispatch_resource_contexts(1, &context);
    }
    // The wait lets the handle be filled in before post_default can read it.
    if (context)
        render_interface_->resources().wait_for_resource_context(context);
}

BakedLighting::~BakedLighting() {
    if (default_stream_.handle == no_handle || !render_interface_)
        return;
    RenderResourceContext* context = render_interface_->resources().new_resource_context();
    if (!context)
        return;
    // The context gets the address of a member, so the wait below must finish before this object
    // goes.
    context->release(&default_stream_);
    render_interface_->resources().dispatch_resource_contexts(1, &context);
    render_interface_->resources().wait_for_resource_context(context);
}

BakedLighting* BakedLighting::of_world(const void* world) {
    return world_render_side(world).baked_lighting;
}

void BakedLighting::post_default(const BakedUnit& unit, bool add) {
    for (MeshObject* mesh : unit.meshes) {
        if (!mesh || !takes_baked_lighting(*mesh))
            continue;
        if (add)
            mesh->post_add_baked_lighting(default_stream_.handle);
        else
            mesh->post_remove_baked_lighting(default_stream_.handle);
    }
}

void BakedLighting::add_unit(const BakedUnit& unit) {
    if (unit.level_id == 0)
        return;
    // The owner word identifies a unit. Adding it twice would post a second binding that one
    // remove_unit does not undo.
    for (const BakedUnit& listed : units_) {
        if (listed.owner == unit.owner)
            return;
    }
    post_default(unit, true);
    units_.push_back(unit);
}

void BakedLighting::remove_unit(const BakedUnit& unit) {
    if (unit.level_id == 0)
        return;
    for (u32 i = 0; i < units_.size(); ++i) {
        if (units_[i].owner == unit.owner) {
            // The last unit fills the gap, so removing A from A, B, C leaves C, B. List order
            // means nothing, as apply_map sorts its own copy.
            units_[i] = units_[units_.size() - 1];
            units_.pop_back();
            break;
        }
    }
    post_default(unit, false);
}

// The messages are posted before the clear, since the list is the sole record of which meshes to
// unbind.
void BakedLighting::reset_units() {
    for (const BakedUnit& unit : units_)
        post_default(unit, false);
    units_.clear();
}

void BakedLighting::map(ResourceManager& resources, u64 name) {
    // The old map is undone first, so its meshes are back on the default stream, which the new map
    // expects to replace.
    if (mapped_ != 0)
        apply_map(resources, mapped_, 1);
    apply_map(resources, name, 0);
    // The name is kept even if apply_map found no such resource; 0 stands for nothing mapped.
    mapped_ = name;
}

void BakedLighting::unmap(ResourceManager& resources) {
    if (mapped_ == 0)
        return;
    apply_map(resources, mapped_, 1);
    mapped_ = 0;
}

void BakedLighting::apply_map(ResourceManager& resources, u64 name, u32 mode) {
    static const u64 type = IdHash64("baked_lighting").id;
    void* data = resources.has_type(type) ? resources.get(type, name) : nullptr;
    if (!resource_present(data))
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<BakedUnit> sorted(temp);
    for (const BakedUnit& unit : units_)
        sorted.push_back(unit);
    // The binary search below needs this order.
    std::sort(sorted.begin(), sorted.end(),
              [](const BakedUnit& a, const BakedUnit& b) { return a.level_id < b.level_id; });
    walk_baked_lighting(static_cast<u8*>(data), [&](u64 level_id, u32 mesh_index,
                                                    RenderVertexStream& stream) {
        // Gives the first unit whose id is not less than the one sought. Among ids 3, 7 and 9, a
        // search for 8 lands on 9, which the next test rejects.
        const BakedUnit* found =
            std::lower_bound(sorted.begin(), sorted.end(), level_id,
                             [](const BakedUnit& unit, u64 id) { return unit.level_id < id; });
        if (found == sorted.end() || found->level_id != level_id || mesh_index >= found->meshes.size())
            return;
        MeshObject* mesh = found->meshes[mesh_index];
        // The stream holds one colour per vertex, so a 500-vertex mesh takes a stream of exactly
        // 500 elements.
        if (!mesh || stream.vertex_count != mesh->geometry().vertices.vertex_count)
            return;
        // Mode 0 goes from default to mapped; any other mode swaps the two.
        u32 from = mode == 0 ? default_stream_.handle : stream.handle;
        u32 to = mode == 0 ? stream.handle : default_stream_.handle;
        mesh->post_remove_baked_lighting(from);
        mesh->post_add_baked_lighting(to);
    });
}

} // namespace korvalin
