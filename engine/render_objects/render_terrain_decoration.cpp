/*
 * Places decoration meshes on terrains, in cells around the observers. Messages keep the observer
 * and terrain lists; each update message splits the terrains into wanted cells, retires active
 * cells that are no longer wanted and turns a ring of three sample slots. At most one cell's
 * ground is sampled on the GPU per update; two updates later the texels are read back and turned
 * into instances for a cell from a reusable pool. Render culls the active cells and draws each
 * through its terrain's drawer. Active and free lists hold indices into the pool.
 */
#include "render_objects/render_terrain_decoration.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/murmur_hash.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_scene_graph.h"
#include "renderer/twins/render_terrain.h"
#include "renderer/world/culling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 no_handle = 0xFFFFFFFFu;
// Generator steps of the sampling run sit from bit 46 up, as in any generator run.
constexpr u64 sampling_layer_mask = u64(1) << generator_step_shift;

// A sample target (64 x 64, four 8-bit channels) or, read_back, the copy the device reads back.
void init_sample_target(RenderTarget& target, bool read_back) {
    target = RenderTarget{};
    target.pixel_format = 0;
    target.width = decoration_sample_side;
    target.height = decoration_sample_side;
    target.layers = 1;
    target.mip_levels = 1;
    if (read_back) {
        target.usage = 3;         // staging
        target.cpu_access = 0x20000; // read
        target.bind_flags = 0;
    }
}

// A terrain without a scene graph, or whose node lies outside it, gets the identity, so callers
// can read the translation row m[3] without a test of their own.
Matrix4x4 world_of(const RenderTerrain& terrain) {
    const RenderSceneGraph* graph = terrain.graph;
    u32 node = terrain.placement.node;
    return graph && node < graph->node_count() ? graph->world(node) : Matrix4x4::identity();
}

// Notes the size of the last allocation it passes on: the device does not report what it read.
class SizeNotingAllocator final : public Allocator {
public:
    // The base gets no backing because each call is forwarded. Blocks therefore belong to the
    // backing allocator and can be freed there directly, as free_texels does after the wrapper is
    // gone.
    explicit SizeNotingAllocator(Allocator& backing) : Allocator(nullptr), backing_(&backing) {}
    AllocResult allocate(u64 size, u32 alignment) override {
        // Noted before the allocation is tried, so a failed one leaves its size here too;
        // read_back tests the pointer as well for that reason.
        last_size = size;
        return backing_->allocate(size, alignment);
    }
    u64 deallocate(void* pointer) override { return backing_->deallocate(pointer); }
    u64 allocated_size(void* pointer) override { return backing_->allocated_size(pointer); }
    bool is_thread_safe() const override { return backing_->is_thread_safe(); }

    u64 last_size = 0;

private:
    Allocator* backing_;
};

// A texture of an alias kind stands for what it names on the current swap chain.
RenderResource* resolved(RenderDevice* device, RenderResource* texture) {
    if (!texture || !device)
        return texture;
    // The alias kinds are tested as a range, so they must stay contiguous in the enumeration; a
    // kind added between the two ends would be resolved too.
    if (texture->kind >= render_resource_render_target &&
        texture->kind <= render_resource_back_buffer)
        return device->resolve_resource(texture, -1);
    return texture;
}

} // namespace

RenderTerrainDecoration::RenderTerrainDecoration(Allocator& allocator,
                                                 const DecorationServices& services)
    : allocator_(&allocator), services_(services), observers_(allocator), terrains_(allocator),
      terrain_handles_(allocator), cells_(allocator), active_(allocator), free_(allocator),
      sampling_constants_(allocator), candidates_(allocator), wanted_(allocator),
      results_(allocator) {
    // Only describes the targets. They are allocated on the device when the first terrain arrives,
    // in allocate_slots.
    for (DecorationSampleSlot& slot : slots_) {
        for (u32 i = 0; i < 2; ++i) {
            init_sample_target(slot.targets[i], false);
            init_sample_target(slot.read_backs[i], true);
        }
    }
    placement_.init("terrain_decoration");
    placement_.set_function(terrain_decoration_kernel);
    // start_sampling writes these by index, 0 for offset, 1 for scale and 2 for height, so the
    // order of the three calls must match it.
    sampling_constants_.add_variable({shader_vector2, 1, IdHash32("offset").id, 0});
    sampling_constants_.add_variable({shader_vector2, 1, IdHash32("scale").id, 0});
    sampling_constants_.add_variable({shader_scalar, 1, IdHash32("height").id, 0});
    sampling_constants_.rebuild();
}

// Frees CPU memory only: there is no resource context here, so the device side of the instance
// buffers has to be given back through release_resources before this runs.
RenderTerrainDecoration::~RenderTerrainDecoration() {
    for (DecorationSampleSlot& slot : slots_)
        free_texels(slot);
    for (DecorationCell* cell : cells_)
        delete_object(*allocator_, cell);
}

void* RenderTerrainDecoration::create(const CustomCreateParams& params, Allocator& allocator) {
    DecorationServices services;
    // Without a render interface the object is still made and the services keep their defaults;
    // device, generators, layer configurations and jobs are each tested where they are used.
    if (RenderInterface* renderer = params.render_interface) {
        services.device = renderer->device();
        services.generators = &renderer->resources().resource_generators();
        services.layer_configs = &renderer->resources().layer_configs();
        services.jobs = renderer->jobs();
        services.shader_manager = renderer->shader_manager();
    }
    return make_object<RenderTerrainDecoration>(allocator, allocator, services);
}

void RenderTerrainDecoration::destroy(void* data, Allocator& allocator) {
    delete_object(allocator, static_cast<RenderTerrainDecoration*>(data));
}

void RenderTerrainDecoration::release_resources(void* data, RenderResourceContext* context) {
    auto* self = static_cast<RenderTerrainDecoration*>(data);
    if (!self || !context)
        return;
    for (DecorationCell* cell : self->cells_) {
        // allocate_cell skips the buffer when it has no resource context, and such a cell has
        // nothing to release.
        if (cell->instance_buffer.handle != no_render_handle)
            context->release(&cell->instance_buffer);
    }
}

void RenderTerrainDecoration::render_callback(void* data, const ObjectRenderParams& params) {
    if (data)
        static_cast<RenderTerrainDecoration*>(data)->render(params);
}

void RenderTerrainDecoration::handle_message(void* data, u32 kind, const void* payload,
                                             void* frame) {
    if (data && frame)
        static_cast<RenderTerrainDecoration*>(data)->apply(
            kind, static_cast<const u8*>(payload), *static_cast<CustomMessageFrame*>(frame));
}

// The object as a whole is not culled, since its cells lie wherever the observers are; render
// tests them one by one against the view.
void RenderTerrainDecoration::culling_info(void*, CullingInfo& out) {
    out.flags = culling_always_visible;
}

void RenderTerrainDecoration::apply(u32 kind, const u8* payload, const CustomMessageFrame& frame) {
    switch (kind) {
    case decoration_create_observer:
    case decoration_move_observer: {
        const auto& body = reflection_body<DecorationObserverBody>(payload);
        u32 id = body.observer;
        const Vector3& position = body.position;
        // Observer ids index the array directly, so a create may leave gaps: with two entries,
        // creating id 5 grows the array to six and first sets 2 to 5 inactive at the origin. A
        // move neither grows the array nor activates an entry.
        if (kind == decoration_create_observer && id >= observers_.size()) {
            u32 old = observers_.size();
            if (!observers_.resize(id + 1))
                return;
            for (u32 i = old; i < observers_.size(); ++i)
                observers_[i] = {{0, 0, 0}, 0};
        }
        if (id >= observers_.size())
            return;
        observers_[id].position = position;
        if (kind == decoration_create_observer)
            observers_[id].active = 1;
        break;
    }
    case decoration_destroy_observer: {
        u32 id = reflection_body<DecorationObserverIdBody>(payload).observer;
        // The entry stays in place, as removing it would shift the ids of the others. Creating the
        // same id again reactivates it.
        if (id < observers_.size())
            observers_[id].active = 0;
        break;
    }
    case decoration_add_terrain:
        add_terrain(reflection_body<DecorationTerrainBody>(payload).terrain_handle, frame.resolver,
                    frame.resource_context);
        break;
    case decoration_remove_terrain:
        remove_terrain(reflection_body<DecorationTerrainBody>(payload).terrain_handle,
                       frame.resolver, frame.resource_context);
        break;
    case decoration_update:
        update(frame.resource_context, frame.render_context);
        break;
    default:
        break;
    }
}

void RenderTerrainDecoration::add_terrain(u32 handle, RenderObjectResolver* resolver,
                                          RenderResourceContext* context) {
    RenderObject* object = handle != no_handle && resolver ? resolver->object_for_handle(handle)
                                                           : nullptr;
    // The cast below rests on this type test; a handle that resolves to nothing, or to another
    // kind of object, adds no terrain.
    if (!object || object->type_id != render_object_type_ids[render_type_terrain])
        return;
    u32 count = terrains_.size();
    terrains_.push_back(static_cast<RenderTerrain*>(object));
    terrain_handles_.push_back(handle);
    // A failed push_back shows only as an unchanged size. Both arrays are then cut back to the old
    // count, because the rest of the code pairs them by index.
    if (terrains_.size() == count || terrain_handles_.size() == count) {
        terrains_.resize(count);
        terrain_handles_.resize(count);
        return;
    }
    // Going from no terrain to one allocates the sample targets; remove_terrain releases them
    // again when the last terrain goes.
    if (count == 0)
        allocate_slots(context);
}

void RenderTerrainDecoration::remove_terrain(u32 handle, RenderObjectResolver*,
                                             RenderResourceContext* context) {
    for (u32 i = 0; i < terrains_.size(); ++i) {
        if (terrain_handles_[i] != handle)
            continue;
        // Must come before the swap below, which overwrites the pointer the cells are matched by.
        // A sample still in flight for this terrain is dropped by update, since collect_wanted no
        // longer produces its key once the terrain is off the list.
        retire_cells_of(terrains_[i]);
        terrains_[i] = terrains_.back();
        terrain_handles_[i] = terrain_handles_.back();
        terrains_.pop_back();
        terrain_handles_.pop_back();
        if (terrains_.empty())
            release_slots(context);
        return;
    }
}

// The terrain's twin goes right after this message: none of its cells may be drawn with it.
void RenderTerrainDecoration::retire_cells_of(const RenderTerrain* terrain) {
    // Removal moves the last active index into the hole, so i advances only past cells that are
    // kept; otherwise the moved one would go unchecked.
    for (u32 i = 0; i < active_.size();) {
        DecorationCell& cell = *cells_[active_[i]];
        if (cell.terrain != terrain) {
            ++i;
            continue;
        }
        cell.terrain = nullptr;
        cell.batches.clear();
        free_.push_back(active_[i]);
        active_[i] = active_.back();
        active_.pop_back();
    }
}

void RenderTerrainDecoration::allocate_slots(RenderResourceContext* context) {
    if (slots_allocated_ || !context)
        return;
    for (DecorationSampleSlot& slot : slots_) {
        for (u32 i = 0; i < 2; ++i) {
            context->allocate(&slot.targets[i]);
            context->allocate(&slot.read_backs[i]);
        }
    }
    slots_allocated_ = true;
}

void RenderTerrainDecoration::release_slots(RenderResourceContext* context) {
    if (!slots_allocated_ || !context)
        return;
    for (DecorationSampleSlot& slot : slots_) {
        for (u32 i = 0; i < 2; ++i) {
            context->release(&slot.targets[i]);
            context->release(&slot.read_backs[i]);
        }
        // Forgets any sample in flight: its targets are gone, and update reads back only slots
        // whose key is not -1.
        slot.key = -1;
    }
    slots_allocated_ = false;
}

void RenderTerrainDecoration::allocate_cell(RenderResourceContext* context) {
    auto* cell = make_object<DecorationCell>(*allocator_, *allocator_);
    if (!cell)
        return;
    // The index identifies the cell in free_ and active_ for the object's whole life, because
    // cells_ only grows until destruction.
    u32 index = cells_.size();
    cells_.push_back(cell);
    if (cells_.size() == index) {
        delete_object(*allocator_, cell);
        return;
    }
    if (context)
        context->allocate(&cell->instance_buffer);
    free_.push_back(index);
}

// Walks a quadtree down from the whole terrain and records leaf-sized cells near the observer.
// Taking leaf_size as 16 and a terrain of 100 x 100, radius is 112 and the sides go 100, 50, 25,
// 12.5. A 12.5 cell, at depth 3, is recorded when its parents passed and the observer is closer to
// its centre than 2 x 112 / 8 + 17.7 = 45.7.
void RenderTerrainDecoration::collect_cells(const f32 centre[3], f32 w, f32 h, u32 depth,
                                            u32 level, const Vector3& observer,
                                            const DecorationCandidate& candidate, f32 radius,
                                            PodArray<DecorationCellRecord>& out) {
    f32 dx = observer.x - centre[0], dy = observer.y - centre[1];
    // The range halves with each depth, and the cell's full diagonal is allowed on top, so a large
    // cell is not rejected by its centre alone. Height plays no part. Capping the shift at 63
    // keeps it defined for a 64-bit value.
    if (std::sqrt(dx * dx + dy * dy) - std::sqrt(w * w + h * h) >=
        2.0f * radius / f32(u64(1) << std::min(depth, 63u)))
        return;
    // level is 1 below cells larger than a leaf on both sides and rises by one below a recorded
    // cell, so the recursion normally ends at the children of a recorded cell. A terrain that is
    // leaf-sized to begin with starts at 0, so its quarters can be recorded as well as the whole.
    if (level > 1)
        return;
    u32 next_level = 1;
    if (!(w > f32(leaf_size) && h > f32(leaf_size))) {
        DecorationCellRecord record{};
        record.size[0] = w;
        record.size[1] = h;
        std::memcpy(record.centre, centre, sizeof record.centre);
        record.depth = depth;
        record.candidate = &candidate;
        // The terrain's render handle and the layer's index stand where pointers would: the same
        // cell gets the same key, so the same instances, in every run.
        u8 bytes[40];
        // Five floats, the depth and two 64-bit ids fill the 40 bytes exactly (20 + 4 + 16), so no
        // unset byte reaches the hash.
        const f32 head[5] = {w, h, centre[0], centre[1], centre[2]};
        std::memcpy(bytes, head, sizeof head);
        std::memcpy(bytes + 20, &depth, 4);
        const u64 ids[2] = {candidate.terrain_handle, candidate.layer_index};
        std::memcpy(bytes + 24, ids, sizeof ids);
        record.key = murmur_hash_32(bytes, sizeof bytes, 0);
        u32 count = out.size();
        out.push_back(record);
        // A failed push gives up this branch only; records already in out stay.
        if (out.size() == count)
            return;
        next_level = level + 1;
    }
    const f32 cw = w / 4.0f, ch = h / 4.0f;
    // Child centres lie a quarter of the side away from the parent's: side 50 centred on 0 gives
    // centres -12.5 and 12.5, each with side 25.
    const f32 children[4][2] = {{-cw, -ch}, {cw, -ch}, {cw, ch}, {-cw, ch}};
    for (const auto& offset : children) {
        const f32 c[3] = {centre[0] + offset[0], centre[1] + offset[1], centre[2]};
        collect_cells(c, w / 2.0f, h / 2.0f, depth + 1, next_level, observer, candidate, radius,
                      out);
    }
}

void RenderTerrainDecoration::collect_wanted() {
    candidates_.clear();
    wanted_.clear();
    // Every candidate first: the records point into the candidate array.
    for (u32 t = 0; t < terrains_.size(); ++t) {
        const RenderTerrain& terrain = *terrains_[t];
        const TerrainSettings& settings = terrain.settings();
        RenderResource* height_map = nullptr;
        u32 layer_count = std::min(settings.layer_count, TerrainSettings::max_layers);
        for (u32 l = 0; l < layer_count; ++l) {
            const TerrainLayer& layer = settings.layers[l];
            RenderResource* texture = resolved(services_.device, layer.texture);
            if (layer.kind == terrain_layer_height) {
                // A material layer gets the height layer seen last before it, so layer order
                // matters. With none before it the map stays null and start_sampling leaves hmap
                // unset.
                height_map = texture;
                continue;
            }
            if (layer.kind != terrain_layer_material)
                continue;
            bool decorated = false;
            // Only the first mesh index of each sub-layer is looked at; one that is not -1 makes
            // the whole layer a candidate.
            for (const TerrainSubLayer& sub_layer : layer.sub_layers)
                decorated = decorated || sub_layer.mesh_indices[0] != -1;
            if (!decorated)
                continue;
            DecorationCandidate candidate{};
            candidate.terrain = &terrain;
            candidate.layer = &layer;
            candidate.terrain_handle = terrain_handles_[t];
            candidate.layer_index = l;
            candidate.height_map = height_map;
            candidate.material_map = texture;
            for (u32 i = 0; i < 3; ++i)
                candidate.extents[i] = terrain.bounds_max()[i] - terrain.bounds_min()[i];
            candidate.world = world_of(terrain);
            candidates_.push_back(candidate);
        }
    }
    for (const DecorationObserver& observer : observers_) {
        if (!observer.active)
            continue;
        for (const DecorationCandidate& candidate : candidates_) {
            // Only the translation of the terrain's node is used, so the cells are laid out along
            // the world axes even if the node is rotated.
            const f32* centre = candidate.world.m[3];
            // Rounded up to whole leaves, so a terrain narrower than one leaf still gets a radius
            // of a full leaf.
            f32 radius = std::ceil(candidate.extents[0] / f32(leaf_size)) * f32(leaf_size);
            collect_cells(centre, candidate.extents[0], candidate.extents[1], 0, 0,
                          observer.position, candidate, radius, wanted_);
        }
    }
}

// One turn of the ring, in an order that matters: list the wanted cells, retire active ones not
// among them, start filling a cell from the oldest sample, record a new sample, then wait for the
// job. The new sample is recorded while the job runs.
void RenderTerrainDecoration::update(RenderResourceContext* resources, RenderContext* context) {
    f32 density = 1.0f;
    static const u32 density_name = IdHash32("lod_decoration_density").id;
    const RenderSettings* settings = render_settings();
    // A setting that is absent or is not a number leaves the density at 1.
    if (const RenderVariant* setting = settings ? settings->find(density_name) : nullptr;
        setting && setting->kind == render_variant_number)
        density = setting->number;
    if (terrains_.empty() || density == 0.0f)
        return;

    collect_wanted();
    // Repeats next to each other go.
    u32 kept = 0;
    // Compacts in place, with kept as the write position: keys A A B become A B. It never passes
    // i, so no unread record is overwritten.
    for (u32 i = 0; i < wanted_.size(); ++i) {
        if (kept == 0 || wanted_[kept - 1].key != wanted_[i].key)
            wanted_[kept++] = wanted_[i];
    }
    wanted_.resize(kept);

    // Active cells still wanted stay (and leave the wanted list); the others are retired.
    for (u32 i = 0; i < active_.size();) {
        DecorationCell& cell = *cells_[active_[i]];
        bool still = false;
        for (u32 w = 0; w < wanted_.size(); ++w) {
            if (wanted_[w].key == cell.key) {
                wanted_[w] = wanted_.back();
                wanted_.pop_back();
                still = true;
                break;
            }
        }
        if (still) {
            ++i;
            continue;
        }
        // The cell keeps its instance buffer for whichever cell takes the index next. It is no
        // longer drawn, because render walks active_ alone.
        free_.push_back(active_[i]);
        active_[i] = active_.back();
        active_.pop_back();
    }

    // The oldest sample: filled into a cell when its cell is still wanted.
    DecorationSampleSlot& oldest = slots_[(ring_ + 1) % 3];
    DecorationCell* filling = nullptr;
    JobId job = no_job;
    if (oldest.key != -1) {
        const DecorationCellRecord* wanted = nullptr;
        for (const DecorationCellRecord& record : wanted_) {
            if (record.key == u32(oldest.key)) {
                wanted = &record;
                break;
            }
        }
        // The test order spares the read-back when the cell went out of range while its sample was
        // in flight; that sample is simply dropped.
        if (wanted && read_back(oldest)) {
            // The pool grows only when no retired cell is free. If growing fails too, nothing is
            // filled and the texels are freed further down.
            if (free_.empty())
                allocate_cell(resources);
            if (!free_.empty()) {
                u32 index = free_.back();
                free_.pop_back();
                active_.push_back(index);
                filling = cells_[index];
                // The job reads the record and its candidate after the lists move on.
                candidate_ = *wanted->candidate;
                record_ = *wanted;
                // Without this the copied record would still point into candidates_, which the
                // next update clears and rebuilds.
                record_.candidate = &candidate_;
                fill_decoration_tables(record_, density);
                filling->terrain = candidate_.terrain;
                filling->transform = Matrix4x4::identity();
                filling->transform.m[3][0] = record_.centre[0];
                filling->transform.m[3][1] = record_.centre[1];
                filling->transform.m[3][2] = record_.centre[2];
                // The box is relative to the cell's centre, which the transform supplies: a side
                // of 12.5 gives -6.25 to 6.25. The z range starts inverted, so the first height
                // merged by minimum and maximum sets both ends.
                filling->box_min[0] = -record_.size[0] / 2.0f;
                filling->box_min[1] = -record_.size[1] / 2.0f;
                filling->box_min[2] = FLT_MAX;
                filling->box_max[0] = record_.size[0] / 2.0f;
                filling->box_max[1] = record_.size[1] / 2.0f;
                filling->box_max[2] = -FLT_MAX;
                if (prepare_decoration_job(placement_, *filling, record_, oldest.texels[0],
                                           oldest.texels[1], results_)) {
                    // Without a job system the batches run to the end right here, and job stays
                    // no_job, so the wait below is skipped.
                    if (services_.jobs)
                        job = services_.jobs->start(placement_, decoration_batch_policy, false);
                    else
                        run_decoration_batches(placement_);
                }
            }
        }
    }

    // One new sample: the first wanted cell no slot holds.
    for (const DecorationCellRecord& record : wanted_) {
        bool held = false;
        for (const DecorationSampleSlot& slot : slots_)
            held = held || (slot.key != -1 && u32(slot.key) == record.key);
        if (held)
            continue;
        // ring_ is the slot written now and the one after it the slot read, so a sample is read
        // two updates after it was recorded: slot 0, written while ring_ is 0, is read while ring_
        // is 2, as (2 + 1) % 3 is 0. The device has that long to finish the copies.
        start_sampling(slots_[ring_], context, record);
        // Leaves after one attempt even if start_sampling failed, so ten new cells need at least
        // ten updates to be sampled. A failed attempt leaves the slot empty and the cell is a
        // candidate again next time.
        break;
    }
    // Cleared only after the search above: the cell being filled is still in wanted_, and the key
    // makes it count as held, so it is not sampled a second time.
    oldest.key = -1;

    if (filling) {
        if (job != no_job) {
            // The job was given the oldest slot's texels and results_, so the texels may be freed
            // and the results used only once it is done.
            services_.jobs->wait(job);
        }
        free_texels(oldest);
        finish_decoration_cell(*filling, results_, context);
    } else {
        // Covers a sample that was read back but got no cell; when nothing was read, the pointers
        // are null and this does nothing.
        free_texels(oldest);
    }
    ring_ = (ring_ + 1) % 3;
}

bool RenderTerrainDecoration::read_back(DecorationSampleSlot& slot) {
    RenderDevice* device = services_.device;
    if (!device)
        return false;
    // The device gives what it has; only the whole 64 x 64 x 4 bytes are placed.
    bool whole = true;
    // Both textures are read even if the first fails, and each pointer is stored in the slot at
    // once, so free_texels can release whichever one arrived.
    for (u32 i = 0; i < 2; ++i) {
        SizeNotingAllocator noting(*allocator_);
        void* pixels = nullptr;
        device->read_texture(&slot.read_backs[i], &noting, &pixels, false);
        slot.texels[i] = static_cast<u8*>(pixels);
        whole = whole && pixels && noting.last_size == 4 * decoration_samples;
    }
    if (!whole)
        free_texels(slot);
    return whole;
}

void RenderTerrainDecoration::free_texels(DecorationSampleSlot& slot) {
    for (u8*& texels : slot.texels) {
        if (texels)
            allocator_->deallocate(texels);
        // Reset so that a second call is harmless; update and the destructor may both reach the
        // same slot.
        texels = nullptr;
    }
}

bool RenderTerrainDecoration::start_sampling(DecorationSampleSlot& slot, RenderContext* context,
                                             const DecorationCellRecord& record) {
    static const u32 generator_name = IdHash32("terrain_undergrowth").id;
    static const u32 default_name = IdHash32("default").id;
    LayerConfig* layers =
        services_.layer_configs ? services_.layer_configs->find(default_name) : nullptr;
    bool has_generator = services_.generators && services_.generators->find(generator_name);
    // Returns before the slot gets a key, so the slot stays empty. A missing generator or layer
    // configuration is logged once per object, not every update; a missing context or unallocated
    // slots are not logged.
    if (!layers || layers->layers.empty() || !has_generator || !context || !slots_allocated_) {
        if (!missing_logged_ && (!layers || layers->layers.empty() || !has_generator)) {
            missing_logged_ = true;
            log_info("TerrainDecoration",
                     "No %s in the render configuration: terrain decoration is not sampled",
                     !has_generator ? "resource generator \"terrain_undergrowth\""
                                    : "layer configuration \"default\"");
        }
        return false;
    }
    // Set only when the recording goes ahead, because a key tells update that this slot holds a
    // sample to read back.
    slot.key = i32(record.key);
    const DecorationCandidate& candidate = *record.candidate;

    RenderResourceSet set(*allocator_);
    static const u32 hmap = IdHash32("hmap").id, material_map = IdHash32("material_map").id;
    static const u32 buffer0 = IdHash32("buffer0").id, buffer1 = IdHash32("buffer1").id;
    if (candidate.height_map)
        set.set(hmap, candidate.height_map);
    if (candidate.material_map)
        set.set(material_map, candidate.material_map);
    set.set(buffer0, &slot.targets[0]);
    set.set(buffer1, &slot.targets[1]);

    // Offset and scale map the cell onto the terrain's texture space.
    const RenderTerrain& terrain = *candidate.terrain;
    const f32 ex = candidate.extents[0], ey = candidate.extents[1];
    const f32 mx = terrain.bounds_min()[0] + candidate.world.m[3][0];
    const f32 my = terrain.bounds_min()[1] + candidate.world.m[3][1];
    // For a terrain 64 wide starting at -32, a cell of side 16 centred on 8 has its low edge at 0,
    // so offset is (0 + 32) / 64 = 0.5 and scale is 16 / 64 = 0.25. A zero extent gives zeros
    // instead of a division by zero.
    const f32 offset[2] = {ex != 0.0f ? (record.centre[0] - record.size[0] / 2.0f - mx) / ex : 0.0f,
                           ey != 0.0f ? (record.centre[1] - record.size[1] / 2.0f - my) / ey : 0.0f};
    const f32 scale[2] = {ex != 0.0f ? record.size[0] / ex : 0.0f,
                          ey != 0.0f ? record.size[1] / ey : 0.0f};
    std::memcpy(sampling_constants_.variable_data(0), offset, sizeof offset);
    std::memcpy(sampling_constants_.variable_data(1), scale, sizeof scale);
    std::memcpy(sampling_constants_.variable_data(2), &candidate.extents[2], 4);

    // The run records into the update's context under "default"; the context keeps its own
    // layer configuration for whatever else it records.
    LayerConfig* previous_layers = context->layer_config();
    RenderResourceSet* previous_set = context->resource_set();
    context->set_layer_config(layers, &set);
    ResourceGeneratorParams params(*allocator_);
    params.device = services_.device;
    params.contexts.push_back(context);
    params.resource_set = &set;
    params.layer_config = layers;
    params.viewport[2] = params.viewport[3] = 1.0f;
    params.depth_range[1] = 1.0f;
    params.shader_variables = &sampling_constants_;
    params.shader_manager = services_.shader_manager;
    const u64 layer_key = layers->layers[0].sort_key;
    u32 steps = services_.generators->run(generator_name, layer_key | sampling_layer_mask, params);

    // After the generator's last step: the read-back copies.
    u64 copy_step = std::min<u64>(u64(steps) + 1, generator_max_step);
    u64 copy_key = layer_key | (copy_step << generator_step_shift);
    for (u32 i = 0; i < 2; ++i)
        context->copy_resource(slot.read_backs[i].handle, slot.targets[i].handle, copy_key,
                               nullptr);
    // set is a local, so the context must be given back its former set before this function
    // returns, or it would keep a pointer to a dead object.
    context->set_layer_config(previous_layers, previous_set);
    return true;
}

// Only reads the cells and lists, since several views may be in here at once; update must not
// change them meanwhile.
void RenderTerrainDecoration::render(const ObjectRenderParams& params) {
    if (active_.empty() || !params.context || !params.camera)
        return;
    // Visibility follows the culling camera when one is given, while the draws below still use the
    // view's own camera.
    const RenderCamera& culling = params.culling_camera ? *params.culling_camera : *params.camera;
    Matrix4x4 view_projection = multiply_matrices(culling.view, culling.projection_matrix);

    // Views may be drawn on several workers at once: the scratch is the calling thread's.
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<CullEntry> entries(temp);
    PodArray<CullResult> results(temp);
    if (!entries.resize(active_.size()) || !results.resize(active_.size()))
        return;
    for (u32 i = 0; i < active_.size(); ++i) {
        const DecorationCell& cell = *cells_[active_[i]];
        // The id is the position in active_, not the index into cells_, and it leads a result back
        // to its cell whatever order the results are in.
        entries[i] = make_cull_entry(cell.transform, cell.box_min, cell.box_max, 0, i, false);
    }
    run_culling_job("culling_render_decoration", results.data(), entries.data(), entries.size(),
                    view_projection, params.jobs, culling_kernel, false, nullptr);
    for (const CullResult& result : results) {
        if (!is_visible(result) || result.id >= active_.size())
            continue;
        const DecorationCell& cell = *cells_[active_[result.id]];
        // A cell may be active with nothing to draw, as when its fill gave no batches.
        if (cell.batches.empty() || !cell.terrain)
            continue;
        cell.terrain->drawer().draw_batches(*params.context, *params.camera, params.device,
                                            params.resources, params.constants,
                                            cell.instance_buffer, cell.batches.size(),
                                            cell.batches.data());
    }
}

} // namespace korvalin
