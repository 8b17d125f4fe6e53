// ResourceGenerators: the named generators of the render configuration's "resource_generators",
// each an ordered list of modifiers (fullscreen passes, lighting, shadows, compute kernels, mip
// generation, branches and loops) that a run records into a render context, every step at a sort
// key of its own so the work keeps its order inside the layer that asked for it. Also
// ResourceGeneratorParams, what one run hands every modifier.
//
// A member of the render interface: loaded and released with the render configuration on the
// main thread while the render thread is flushed, run on the render thread (viewport rendering,
// the lookup-table command, render objects that run a generator by name). Generators and
// modifiers come from the set's own allocator. The compiled configuration the generators were
// parsed from must outlive them (branches keep views of it). Failure: nothing fails; a modifier
// of no known type adds nothing, a name no generator has runs nothing, and a run records nothing
// past the last step a sort key can hold (logged once per load).
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/world/viewport.h"

namespace korvalin {

class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceContext;
class RenderResourceSet;
class RenderSettings;
class RenderShadingEnvironment;
class RenderWorld;
class ResourceManager;
class ShaderConstantSet;
class ShaderManager;
struct LayerConfig;
struct ShaderInstanceEntry;
class RenderMaterial;
struct RenderResource;

// Steps sit in the six bits of a sort key from bit 46 up.
constexpr u32 generator_step_shift = 46;
constexpr u32 generator_max_step = 63;

struct ResourceGeneratorParams {
    explicit ResourceGeneratorParams(Allocator& allocator) : contexts(allocator) {}

    RenderDevice* device = nullptr;
    // Viewport rendering's own word; no modifier reads it.
    const void* render_world_word = nullptr;
    // The render contexts the run records into (the first; a run opens one when there is none),
    // which the caller dispatches and releases afterwards.
    PodArray<RenderContext*> contexts;
    RenderResourceSet* resource_set = nullptr;
    LayerConfig* layer_config = nullptr;
    const RenderCamera* camera = nullptr;
    const RenderCamera* camera_again = nullptr;
    RenderWorld* world = nullptr;
    f32 viewport[4] = {};    // x, y, width, height as fractions of the target
    f32 depth_range[2] = {}; // min, max
    // Null without one (the lookup-table command). Cascaded shadows publish their matrices into
    // its constants.
    RenderShadingEnvironment* shading_environment = nullptr;
    // The view's constants, merged into every draw's per-object values.
    const ShaderConstantSet* shader_variables = nullptr;
    VariableBindings* bindings = nullptr;
    ShaderManager* shader_manager = nullptr;
};

// What parsing and releasing modifiers reach of the render interface.
struct GeneratorServices {
    ShaderManager* shaders = nullptr;
    ResourceManager* resources = nullptr;
    RenderDevice* device = nullptr;
    const RenderSettings* settings = nullptr;
    const RenderSettings* caps = nullptr;
    FindUnitMesh find_unit_mesh = nullptr;
    // The render configuration's global targets (stream capture inputs); null without them.
    RenderResourceSet* global_resources = nullptr;
};

enum ModifierType : u32 {
    modifier_dynamic_branch = 0,
    modifier_fullscreen_pass = 1,
    modifier_deferred_shading = 2,
    modifier_cascaded_shadow_mapping = 3,
    modifier_atlased_shadow_mapping = 4,
    modifier_mesh_renderer = 5,
    modifier_loop = 7,
    modifier_generate_mips = 8,
    modifier_compute_kernel = 10,
    modifier_tiled_deferred_shading = 11,
    modifier_stream_capture = 12,
};

class GeneratorModifier {
public:
    explicit GeneratorModifier(u32 modifier_type) : type(modifier_type) {}
    virtual ~GeneratorModifier() = default;
    GeneratorModifier(const GeneratorModifier&) = delete;
    GeneratorModifier& operator=(const GeneratorModifier&) = delete;

    u32 type;
};

using ModifierList = PodArray<GeneratorModifier*>;

class ResourceGenerators;

class ResourceGenerator {
public:
    explicit ResourceGenerator(ResourceGenerators& owner);

    // Every element of the config's "modifiers" array, parsed in order.
    void parse_modifiers(const BinaryConfigValue& config, RenderResourceContext* create);
    // Returns the step counter after the run: the steps taken plus 1.
    u32 run(u64 layer_key, ResourceGeneratorParams& params);

    ResourceGenerators& owner;
    ModifierList modifiers;
};

class ResourceGenerators {
public:
    explicit ResourceGenerators(Allocator& backing);
    ~ResourceGenerators();
    ResourceGenerators(const ResourceGenerators&) = delete;
    ResourceGenerators& operator=(const ResourceGenerators&) = delete;

    // Releases the current generators into release, then builds the members of generators (an
    // object; nil for none) with their GPU resources made in create.
    void load(const BinaryConfigValue& generators, RenderResourceContext* release,
              RenderResourceContext* create, const GeneratorServices& services);
    // Releases every generator's resources into context (may be null without rendering) and
    // forgets them.
    void release(RenderResourceContext* context);

    // Runs the generator of that IdHash32 name at layer_key; 1 for a name no generator has.
    u32 run(u32 name, u64 layer_key, ResourceGeneratorParams& params);
    // Runs the generator each layer of the parameters' layer configuration names, at the layer's
    // sort key, in layer order; names no generator has are passed over.
    void run_layer_config(ResourceGeneratorParams& params);

    // Changes with every load and release: bindings made under an older one point at gone data.
    u32 generation() const { return generation_; }
    const GeneratorServices& services() const { return services_; }
    Allocator& allocator() { return allocator_; }
    // The generator of that name; null when there is none.
    ResourceGenerator* find(u32 name) const;

    // Logs, once per load, that a run went past the last step.
    void note_step_overflow();

    // Modifiers that publish themselves in a run's variable bindings (the shadow atlas) are
    // noted at parse, so that a reader takes a bound value for one only when it is one of this
    // set's modifiers of that type: a binding may hold any address a configuration put there.
    void note_published(GeneratorModifier& modifier);
    GeneratorModifier* published(u64 bound, u32 type) const;

private:
    struct Entry {
        u32 name;
        ResourceGenerator* generator;
    };

    ProxyAllocator allocator_;
    PodArray<Entry> generators_;
    PodArray<GeneratorModifier*> published_;
    GeneratorServices services_;
    u32 generation_ = 0;
    bool step_overflow_logged_ = false;
};

// Appends what one modifier config makes to list: nothing for a config without a known "type",
// one modifier for a kind, and a static branch's chosen list expanded in its place.
void parse_modifier(ResourceGenerator& generator, ModifierList& list,
                    const BinaryConfigValue& config, RenderResourceContext* create);
// Runs one modifier at the counter's step. Branches and loops run their nested modifiers
// themselves and advance the counter past each; the caller adds 1 after this call.
void run_modifier(ResourceGenerator& generator, GeneratorModifier& modifier, RenderContext& context,
                  u64 layer_key, u32* step, ResourceGeneratorParams& params);
// Releases the list's modifiers (nested lists first) and frees them; the list is left empty.
void release_modifiers(ResourceGenerators& owner, ModifierList& list,
                       RenderResourceContext* context);

// The IdHash32 of length bytes of text.
u32 generator_name_of(const char* text, u32 length);

// The render target of that IdHash32 name in the run's set, resolved for the current swap
// chain; null when the set has none.
RenderResource* generator_render_target(const ResourceGeneratorParams& params, u32 name);

// The width, height and depth (layers; 1 for a flat target) of a render target or texture; all 0
// for other kinds and for null.
void generator_resource_size(const RenderResource* resource, u32 size[3]);

// Fills the per-object values of a draw's copied constants (data, as submit_draw returned it):
// the run's device, resource set and shader variables, the material (may be null), the world
// matrix (identity unless given) and the given view and projection. Returns the block over data
// that later writes use.
ShaderConstantBlock generator_object_constants(const ShaderInstanceEntry& pass, u8* data,
                                               const ResourceGeneratorParams& params,
                                               const RenderMaterial* material,
                                               const Matrix4x4& view, const Matrix4x4& projection,
                                               const Matrix4x4& world = Matrix4x4::identity());

// The render setting of that name as a number or a bool; fallback when it is absent or of
// another kind.
f32 generator_setting_number(const char* name, f32 fallback);
bool generator_setting_bool(const char* name, bool fallback);

// Writes count floats at every place the cursor found, each write cut to the variable's size.
void generator_write_floats(const ShaderVariableCursor& cursor, const f32* values, u32 count);

struct DrawBatch;

// The render targets a drawing step binds: the names of "output" (separated by spaces, at most
// max_outputs, the rest ignored) into outputs, and "depth_stencil_target" (0 for none).
void parse_generator_targets(const BinaryConfigValue& config, u32* outputs, u32 max_outputs,
                             u32& depth_stencil_target);

// A batch that draws a unit mesh whole: its vertex stream, index stream and declaration, a
// triangle list of its indices, one instance.
void generator_batch_from_mesh(const MeshData& mesh, DrawBatch& batch);

// Calls take(name) with the IdHash32 of each name of a list separated by spaces; empty names are
// skipped.
template <class Take> void for_each_target_name(const char* text, Take&& take) {
    while (*text) {
        const char* end = text;
        while (*end && *end != ' ')
            ++end;
        if (end != text)
            take(generator_name_of(text, u32(end - text)));
        text = *end ? end + 1 : end;
    }
}

} // namespace korvalin
