// RenderGui: the render-side twin of a gui. It mirrors the batches the game-side Gui lays out,
// one per (layer, material): each batch message resizes the batch's copy of its vertices and
// patches the range that changed. A batch's device buffer lives as long as the batch, so only
// frames in which it changed upload, and only the byte ranges patched since its last upload
// (merged into a few copies), unless it outgrew its buffer, which is then made again whole.
// That buffer is one default-usage buffer per batch, written by copies that the device orders
// with the frames' draws, so a frame in flight needs no copy of its own and a range written once
// holds for every later frame.
// A batch is drawn with one draw call when it holds any vertices, a screen gui in pixels
// of the output (docked to its right or top edge when asked), a world gui through the camera of
// the viewport being drawn. Batches live as long as the twin, also when empty.
//
// Ownership: made by the game side in the render world's allocator (RenderWorld::create_gui),
// deleted by the render world after release_resources gave back the vertex layout and vertex
// streams. Threads: render thread only after construction; render runs in one render job at a
// time per gui. Failure: nothing is reported; without memory a batch message is dropped; batches
// whose shader is not found are not drawn.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "renderer/core/draw_batch.h"
#include "renderer/core/render_object.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/gui_messages.h"

namespace korvalin {

class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderMaterial;
class RenderResourceContext;
class RenderResourceSet;
class ShaderConstantSet;

struct GuiBatch {
    explicit GuiBatch(Allocator& allocator)
        : vertices(allocator), draw(allocator), dirty(allocator) {}

    // The vertex stream's source (kind 0): it uploads the bytes this array holds when updated.
    PodArray<u8> vertices;
    DrawBatch draw;
    RenderVertexStream stream;
    i32 layer = 0;
    RenderMaterial* material = nullptr;
    BoundingVolume bounds;
    f32 sort_depth = 0.0f;
    // Patches count up the version; renders upload while it differs from the version the last
    // frame's renders uploaded, so that every render of a frame in which it changed has it.
    u32 version = 0;
    u32 uploaded_version = 0;
    u32 clean_version = 0;
    // Bytes patched since the last frame that uploaded, sorted, apart from one another.
    PodArray<ByteRange> dirty;
    // Vertices the device buffer holds as of the last frame that uploaded (0: none yet), and the
    // count this frame's renders uploaded whole.
    u32 device_vertices = 0;
    u32 uploaded_vertices = 0;
};

class RenderGui final : public RenderObject {
public:
    RenderGui(Allocator& allocator, const GuiSettings& settings);
    ~RenderGui() override;

    // Binds the "gui" and "gui:DEPTH_TEST_ENABLED" shaders that batches without a material use.
    void find_shaders(ShaderManager* shaders);
    // Kind 0 patches a batch (its material handle resolved through resolver; dropped when that
    // is no material); kind 1 replaces the settings; other kinds are ignored.
    using RenderObject::handle_message; // the plain form stays visible beside this one
    void handle_message(u32 kind, const void* payload, RenderObjectResolver& resolver);
    // The batch of that key gets vertex_count vertices, of which count from first are these.
    // A range past the new count is dropped whole.
    void patch(i32 layer, RenderMaterial* material, u32 vertex_count, u32 first, u32 count,
               const GuiVertex* vertices);
    // The batch of that key, made when absent; null without memory.
    GuiBatch* batch(i32 layer, RenderMaterial* material);
    // Records every non-empty batch's draw, after the upload of the vertices that changed since
    // the frame of their last upload. camera carries the output's size and aspect (screen
    // guis) or the view (world guis).
    void render(RenderContext& context, RenderResourceContext* resources,
                const RenderCamera& camera, RenderDevice* device, const RenderResourceSet* set,
                const ShaderConstantSet* constants);
    // The frame's renders are recorded: batches uploaded in them are clean again.
    void end_frame();
    void release_resources(RenderResourceContext* context) override;

    bool casts_shadows() const { return settings.shadow_caster != 0; }
    const PodArray<GuiBatch*>& batches() const { return batches_; }
    // Vertex uploads recorded since the twin was made, and the bytes they copy to the device
    // (for tests and benchmarks).
    u32 uploads() const { return uploads_; }
    u64 uploaded_bytes() const { return uploaded_bytes_; }

    GuiSettings settings;

private:
    struct BatchKey {
        i32 layer;
        u32 zero;
        RenderMaterial* material;
        bool operator==(const BatchKey& other) const {
            return layer == other.layer && material == other.material;
        }
    };

    // Records the batch's vertices that changed: whole when it outgrew its device buffer, else
    // its dirty ranges below its count.
    void upload(RenderContext& context, GuiBatch& batch);

    Allocator* allocator_;
    ShaderInstanceCache screen_shader_;
    ShaderInstanceCache world_shader_;
    RenderVertexDeclaration* layout_ = nullptr;
    PodArray<GuiBatch*> batches_;
    PodArray<GuiBatch*> new_batches_;
    HashMap<BatchKey, GuiBatch*, KeyBytesHash> batch_map_;
    u32 uploads_ = 0;
    u64 uploaded_bytes_ = 0;
};

} // namespace korvalin
