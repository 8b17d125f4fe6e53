// RenderGui: the render-side twin of a gui. Primitive messages land in batches by (layer,
// material): a batch holds its primitives' vertices back to back and is drawn with one draw call
// when it holds any, a screen gui in pixels of the output (docked to its right or top edge when
// asked), a world gui through the camera of the viewport being drawn. A primitive updated with
// the same size, layer and material is overwritten in place; otherwise it leaves its batch (the
// vertices behind it move down) and joins the batch of its new key. Batches live as long as the
// twin, also when empty; the end-of-frame reset empties those of an immediate gui.
//
// Ownership: made by the game side in the render world's allocator (RenderWorld::create_gui),
// deleted by the render world after release_resources gave back the vertex layout and vertex
// streams. Threads: render thread only after construction; render runs in one render job at a
// time per gui. Failure: nothing is reported; without memory a primitive is dropped; batches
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
        : vertices(allocator), draw(allocator), ids(allocator) {}

    // The vertex stream's source (kind 0): it uploads the bytes this array holds when updated.
    PodArray<u8> vertices;
    DrawBatch draw;
    RenderVertexStream stream;
    PodArray<u32> ids;
    i32 layer = 0;
    RenderMaterial* material = nullptr;
    BoundingVolume bounds;
    f32 sort_depth = 0.0f;
};

struct GuiPrimitive {
    u32 id;
    i32 layer;
    RenderMaterial* material;
    GuiBatch* batch;
    u32 offset; // of its vertices in the batch, in bytes
    u32 size;   // 36 x vertex count
};

class RenderGui final : public RenderObject {
public:
    RenderGui(Allocator& allocator, const GuiSettings& settings);
    ~RenderGui() override;

    // Binds the "gui" and "gui:DEPTH_TEST_ENABLED" shaders that batches without a material use.
    void find_shaders(ShaderManager* shaders);
    // Kind 0 sets a primitive (its material handle resolved through resolver); kind 1 replaces
    // the settings; other kinds are ignored.
    using RenderObject::handle_message; // the plain form stays visible beside this one
    void handle_message(u32 kind, const void* payload, RenderObjectResolver& resolver);
    void set_primitive(u32 id, i32 layer, u32 count, const GuiVertex* vertices,
                       RenderMaterial* material);
    // The batch of that key, made when absent; null without memory.
    GuiBatch* batch(i32 layer, RenderMaterial* material);
    // Records every non-empty batch: the upload of its vertices and its draw. camera carries the
    // output's size and aspect (screen guis) or the view (world guis).
    void render(RenderContext& context, RenderResourceContext* resources,
                const RenderCamera& camera, RenderDevice* device, const RenderResourceSet* set,
                const ShaderConstantSet* constants);
    // Only an immediate gui: every batch is emptied, the batches and their streams stay.
    void reset_batches();
    void release_resources(RenderResourceContext* context) override;

    bool casts_shadows() const { return settings.shadow_caster != 0; }
    const PodArray<GuiBatch*>& batches() const { return batches_; }
    const GuiPrimitive* primitive(u32 id) const { return primitives_.get(id); }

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

    void remove(const GuiPrimitive& old);

    Allocator* allocator_;
    ShaderInstanceCache screen_shader_;
    ShaderInstanceCache world_shader_;
    RenderVertexDeclaration* layout_ = nullptr;
    PodArray<GuiBatch*> batches_;
    PodArray<GuiBatch*> new_batches_;
    HashMap<BatchKey, GuiBatch*, KeyBytesHash> batch_map_;
    HashMap<u32, GuiPrimitive> primitives_;
};

} // namespace korvalin
