// RenderDecalSystem: the render side of a world's decals. Each decal type is a batch whose decal
// vertices live in a fixed ring of capacity vertices, kept on the CPU and uploaded whole to two
// vertex streams (the geometry, and each vertex's place in its decal's block of 50 serials) when
// it changed. A batch's decals queue oldest first; each render ages them, retires hidden and
// expired ones from the head, and draws the rest in runs of consecutive ring vertices whose
// serials share one block of 50: a run's draw carries the 50 instance matrices of its block (the
// node's current world matrix with the custom parameters and the age in the fourth column), so
// decals follow their nodes without their vertices changing.
//
// Ownership: made on the main thread by the create callback (RenderWorld::create_custom_object)
// in the render world's allocator and destroyed by the render world through the destroy
// callback. Threads: after construction, the render thread only: messages are applied in posting
// order before the world renders. Failure: nothing is reported. A decal larger than its ring is
// ignored; a message for an unknown batch or an id that never reached this side changes nothing;
// a decal whose scene graph is gone draws nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/queue.h"
#include "foundation/math/matrix.h"
#include "renderer/core/draw_batch.h"
#include "renderer/core/render_object.h"
#include "renderer/resources/render_resource.h"
#include "renderer/twins/custom_render_object.h"

namespace korvalin {

class RenderMaterial;
class RenderWorld;

constexpr u32 decal_instance_block = 50;

struct DecalRecord {
    u32 decal_id;
    // Never wraps: 584,000 years at a million decals a second.
    u64 serial;
    u32 node;
    u32 owner_handle; // the scene graph's render handle
    u32 first_vertex;
    u32 vertex_count;
    f32 age;
    Matrix4x4 pose;
};

// Consecutive ring vertices of one block of 50 serials: one draw.
struct DecalRun {
    u32 first_vertex;
    u32 vertex_count;
    u32 block; // its matrices are instance matrices 50 x block on
};

struct DecalBatch {
    explicit DecalBatch(Allocator& allocator)
        : draw(allocator), geometry(allocator), serials(allocator), records(allocator) {}

    u32 material_handle;
    RenderMaterial* material = nullptr;
    f32 sustain;
    f32 release;
    DrawBatch draw;
    u32 cursor = 0;
    u32 capacity; // vertices
    RenderVertexStream stream0;
    PodArray<u8> geometry; // capacity x 44 bytes
    bool geometry_dirty = false;
    RenderVertexStream stream1;
    // Per vertex, its decal's serial mod 50: the index of its instance matrix in its draw. A float
    // holds it exactly however far the serials have run, where the serial itself would round.
    PodArray<f32> serials; // capacity floats
    bool serials_dirty = false;
    Queue<DecalRecord> records;
    u64 next_serial = 0;
};

class RenderDecalSystem {
public:
    // One batch per entry of the game side, in entry order.
    RenderDecalSystem(Allocator& allocator, const void* decal_system);
    ~RenderDecalSystem();
    RenderDecalSystem(const RenderDecalSystem&) = delete;
    RenderDecalSystem& operator=(const RenderDecalSystem&) = delete;

    // The custom-object callbacks (custom_render_object.h).
    static void create_resources(void* data, RenderResourceContext* context);
    static void release_resources(void* data, RenderResourceContext* context);
    static void resolve_handles(void* data, RenderWorld* world);
    static void render(void* data, const ObjectRenderParams& params);
    static void handle_message(void* data, u32 kind, const void* payload, void* frame);
    static void culling_info(void* data, CullingInfo& out);

    void apply(u32 kind, const u8* payload);
    // Ages the decals by the last step and records the draws of every batch into the context.
    void draw(const ObjectRenderParams& params);

    // What the tests look at.
    const PodArray<DecalBatch*>& batches() const { return batches_; }
    bool visible(u32 decal_id) const {
        u32 slot = slot_of(decal_id);
        return slot < visible_.size() && visible_[slot] != 0;
    }
    const Vector3* params(u32 decal_id) const {
        u32 slot = slot_of(decal_id);
        return slot < params_.size() ? &params_[slot] : nullptr;
    }
    // The first id the tables below still hold.
    u32 first_held_id() const { return first_id_; }
    f32 dt() const { return dt_; }
    // Of the last batch drawn: its instance matrices by serial - base, and its runs.
    const PodArray<Matrix4x4>& instance_matrices() const { return matrices_; }
    const PodArray<DecalRun>& runs() const { return runs_; }

private:
    void add(const u8* payload);
    void draw_batch(DecalBatch& batch, const ObjectRenderParams& params, f32& sort);
    // The index of a decal id in visible_ and params_; past their end when it is not held.
    u32 slot_of(u32 decal_id) const {
        return decal_id >= first_id_ ? decal_id - first_id_ : ~0u;
    }
    // Drops the ids older than every decal a batch still holds.
    void forget_retired_ids();

    Allocator* allocator_;
    PodArray<DecalBatch*> batches_;
    RenderVertexDeclaration layout_;
    // By decal id - first_id_. Ids only grow, so once no batch holds a decal older than some id,
    // the entries before it can only be read by messages for decals no longer drawn: they are
    // dropped, and the tables stay as long as the span of the decals alive.
    PodArray<u8> visible_;
    PodArray<Vector3> params_;
    u32 first_id_ = 0;
    f32 dt_ = 0.0f;
    // Scratch of draw, kept for its capacity.
    PodArray<Matrix4x4> matrices_;
    PodArray<DecalRun> runs_;
};

void* create_render_decal_system(const CustomCreateParams& params, Allocator& allocator);
void destroy_render_decal_system(void* data, Allocator& allocator);

} // namespace korvalin
