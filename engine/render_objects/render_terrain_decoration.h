// RenderTerrainDecoration: the render side of a world's terrain decoration, a custom render
// object. Around every active observer the material layers of the registered terrains are cut
// into cells by a distance-driven quadtree; each wanted cell is filled once, over three updates:
// the render configuration's generator "terrain_undergrowth" samples the terrain's height map and
// material map into the two 64 x 64 targets of a sample slot ("buffer0", "buffer1"), which are
// copied to read-back textures; two updates later the copies are read back and the job
// "terrain_decoration" places one candidate instance per texel (decoration_placement.h); the
// cell's instances, grouped by mesh, are uploaded once and drawn in every view through the
// terrain's MeshInstanceDrawer after the job "culling_render_decoration" has tested the cells.
//
// Messages (render_objects/terrain_decoration_messages.h): create, move and destroy an observer,
// add and remove a terrain, update. Observer ids past the render side's array (never made) and
// terrain handles that name no terrain are ignored; a removed terrain's cells are retired at once,
// so its drawer is never used after it goes.
//
// Cell keys hash the terrain's render handle and the layer's index in place of pointers, so the
// same cell gets the same instances in every run.
//
// Ownership: made on the main thread by the create callback in the render world's allocator,
// destroyed by the render world through the destroy callback; owns its cells, slots and their GPU
// resources (the twelve sample resources exist while at least one terrain is registered).
// Threads: render thread after construction; the placement job runs on workers while the update
// waits for it, the culling job while render waits for it. Failure: without the layer
// configuration "default" or the generator "terrain_undergrowth" sampling is skipped, logged
// once (active cells stay drawn); a read-back that is not 64 x 64 x 4 bytes drops its sample;
// a missing or non-float "lod_decoration_density" counts as 1.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"
#include "foundation/threads/job_decl.h"
#include "render_objects/decoration_placement.h"
#include "render_objects/terrain_decoration_messages.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/custom_render_object.h"

namespace korvalin {

class JobDispatcher;
class LayerConfigs;
class RenderDevice;
class RenderObjectResolver;
class RenderTerrain;
class ResourceGenerators;
class ShaderManager;

struct DecorationObserver {
    Vector3 position;
    u8 active;
};

// What the render side reaches of the renderer; any may be null (nothing is sampled without a
// device, generators or layer configurations; placement runs on the render thread without jobs).
struct DecorationServices {
    RenderDevice* device = nullptr;
    ResourceGenerators* generators = nullptr;
    LayerConfigs* layer_configs = nullptr;
    JobDispatcher* jobs = nullptr;
    ShaderManager* shader_manager = nullptr;
};

struct DecorationSampleSlot {
    i32 key = -1; // -1: empty
    RenderTarget targets[2];
    RenderTarget read_backs[2];
    u8* texels[2] = {};
};

class RenderTerrainDecoration {
public:
    static constexpr u32 leaf_size = 16;

    RenderTerrainDecoration(Allocator& allocator, const DecorationServices& services);
    ~RenderTerrainDecoration();
    RenderTerrainDecoration(const RenderTerrainDecoration&) = delete;
    RenderTerrainDecoration& operator=(const RenderTerrainDecoration&) = delete;

    // The custom-object callbacks (custom_render_object.h).
    static void* create(const CustomCreateParams& params, Allocator& allocator);
    static void destroy(void* data, Allocator& allocator);
    static void release_resources(void* data, RenderResourceContext* context);
    static void render_callback(void* data, const ObjectRenderParams& params);
    static void handle_message(void* data, u32 kind, const void* payload, void* frame);
    static void culling_info(void* data, CullingInfo& out);

    // One message as the message callback applies it.
    void apply(u32 kind, const u8* payload, const CustomMessageFrame& frame);
    void update(RenderResourceContext* resources, RenderContext* context);
    void render(const ObjectRenderParams& params);

    // The wanted cells of one candidate around one observer, appended to out.
    static void collect_cells(const f32 centre[3], f32 w, f32 h, u32 depth, u32 level,
                              const Vector3& observer, const DecorationCandidate& candidate,
                              f32 radius, PodArray<DecorationCellRecord>& out);

    // What the tests look at.
    const PodArray<DecorationObserver>& observers() const { return observers_; }
    const PodArray<RenderTerrain*>& terrains() const { return terrains_; }
    const PodArray<DecorationCell*>& cells() const { return cells_; }
    const PodArray<u32>& active_cells() const { return active_; }
    const PodArray<u32>& free_cells() const { return free_; }
    const DecorationSampleSlot& slot(u32 i) const { return slots_[i]; }
    u32 ring_index() const { return ring_; }

private:
    void add_terrain(u32 handle, RenderObjectResolver* resolver, RenderResourceContext* context);
    void remove_terrain(u32 handle, RenderObjectResolver* resolver,
                        RenderResourceContext* context);
    void retire_cells_of(const RenderTerrain* terrain);
    void allocate_slots(RenderResourceContext* context);
    void release_slots(RenderResourceContext* context);
    void allocate_cell(RenderResourceContext* context);
    // The candidates of every terrain, then the wanted cells around every active observer.
    void collect_wanted();
    // False, logged once, when the generator or the layer configuration is missing.
    bool start_sampling(DecorationSampleSlot& slot, RenderContext* context,
                        const DecorationCellRecord& record);
    bool read_back(DecorationSampleSlot& slot);
    void free_texels(DecorationSampleSlot& slot);

    Allocator* allocator_;
    DecorationServices services_;
    PodArray<DecorationObserver> observers_;
    PodArray<RenderTerrain*> terrains_;
    PodArray<u32> terrain_handles_;
    PodArray<DecorationCell*> cells_;
    PodArray<u32> active_;
    PodArray<u32> free_;
    DecorationSampleSlot slots_[3];
    u32 ring_ = 0;
    JobDecl placement_;
    ShaderConstantSet sampling_constants_;
    bool slots_allocated_ = false;
    bool missing_logged_ = false;
    // Scratch of one update, kept for its capacity.
    PodArray<DecorationCandidate> candidates_;
    PodArray<DecorationCellRecord> wanted_;
    PodArray<DecorationBatchResult> results_;
    DecorationCellRecord record_{};
    DecorationCandidate candidate_{};
};

} // namespace korvalin
