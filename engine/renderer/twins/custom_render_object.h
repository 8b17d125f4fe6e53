// CustomRenderObject: how a system that draws something of its own (decals, terrain decoration)
// puts it on the render side: it fills this description inside its own object and registers it
// with RenderWorld::create_custom_object. The render world calls the callbacks on the render
// thread; only create is required, and it runs on the game side at registration.
//
// The description belongs to its system; the render-side record (CustomRenderRecord) to the
// render world, which frees its data through destroy. Nothing fails.
#pragma once

#include "renderer/core/render_object.h"

namespace korvalin {

class Allocator;
class JobDispatcher;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderInterface;
class RenderResourceSet;
class RenderSceneGraph;
class RenderViewport;
class RenderWorld;
class ShaderConstantSet;
class StateReflectionStream;
struct OccluderContext;

// What a custom object's render function gets, valid during the call: the render job's context
// for its batch (the function records only into it: other batches run at the same time), the
// camera it draws for, the one whose frustum it is culled against and the one that chooses its
// levels of detail, and the viewport's resources and constants. In a scene view all three are the
// viewer's camera; in a shadow view the first two are the shadow camera and the LOD camera stays
// the viewer's, so that the shadow map holds the detail the view draws and whatever the light
// sees, inside the viewer's frustum or not.
struct ObjectRenderParams {
    RenderContext* context;
    const RenderCamera* camera;
    const RenderCamera* culling_camera;
    RenderViewport* viewport;
    RenderWorld* world;
    RenderDevice* device;
    RenderResourceSet* resources;
    OccluderContext* occluders;
    void* reserved;
    const ShaderConstantSet* constants; // null: none
    JobDispatcher* jobs;
    // Sort-key bits the draws take: a shadow view's key (its generator step and sub-step), so
    // that casters sort after the view binds and clears its target; 0 in the scene's views.
    u64 key_bits = 0;
    const RenderCamera* lod_camera = nullptr; // null: camera
};

// The node whose world matrix places a custom object's box.
struct CullingNode {
    u32 node;
    u32 scene_graph; // handle
    RenderSceneGraph* graph;
};

struct CullingInfo {
    u32 flags; // CullingFlags
    f32 local_min[3];
    f32 local_max[3];
    const CullingNode* node; // null: placed at the origin
};

// The frame a custom object's message callback gets: the render world's resolver and the
// contexts of the buffer being applied; valid during the call.
struct CustomMessageFrame {
    RenderObjectResolver* resolver;
    RenderResourceContext* resource_context;
    RenderContext* render_context;
};

struct CustomCreateParams {
    Allocator* allocator; // the render world's
    RenderInterface* render_interface;
    void* user;
};

struct CustomRenderObject {
    u32 reserved = 0;
    u32 handle = 0xFFFFFFFFu; // with stream, the description's link
    StateReflectionStream** stream = nullptr;
    void* (*create)(const CustomCreateParams& params, Allocator& allocator) = nullptr;
    void (*destroy)(void* data, Allocator& allocator) = nullptr;
    void (*create_resources)(void* data, RenderResourceContext* context) = nullptr;
    void (*release_resources)(void* data, RenderResourceContext* context) = nullptr;
    void (*attach)(void* data, RenderWorld* world) = nullptr;
    void (*render)(void* data, const ObjectRenderParams& params) = nullptr;
    // frame: a CustomMessageFrame.
    void (*handle_message)(void* data, u32 kind, const void* payload, void* frame) = nullptr;
    void (*culling_info)(void* data, CullingInfo& out) = nullptr;
};

// The render side of a custom object: its description, the flags its culling info reported and
// the data its create made.
class CustomRenderRecord final : public RenderObject {
public:
    explicit CustomRenderRecord(const CustomRenderObject& description)
        : RenderObject(render_type_custom), description(description) {}

    CustomRenderObject description;
    u32 flags = 0;
    void* data = nullptr;
};

} // namespace korvalin
