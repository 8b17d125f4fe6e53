// AtlasedShadowMappingModifier: the "atlased_shadow_mapping" step of a resource generator. It
// renders the shadow views of the visible shadow-casting spot lights of the run's render world
// into equal tiles of one depth target (the atlas), largest reach first in reading order from the
// top-left corner, each view shrunk inside its tile to leave a border of the padding width, and
// keeps per visible light the matrix from world space into its tile. It publishes its own address
// in the run's variable bindings under its registry name, where the deferred shading step reads
// the matrices (deferred_shading_modifier.h).
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread; readers read it later in the same
// run. Owns no GPU resources. Failure: nothing fails. Lights past the atlas's capacity, and lights
// that take no tile, are marked "no tile" with an identity matrix; an atlas target the run's set
// lacks gives no light a tile (logged once per modifier).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

class AtlasedShadowMappingModifier final : public GeneratorModifier {
public:
    static constexpr u32 initial_matrices = 8;

    explicit AtlasedShadowMappingModifier(ResourceGenerators& owner);

    void parse(const BinaryConfigValue& config);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);
    // Whether visible light i received a tile in the last run.
    bool has_tile(u32 i) const { return i < tiled.size() && tiled[i]; }

    u32 registry_name = 0;
    // World to shadow-atlas texture space per visible light; identity where no tile.
    PodArray<Matrix4x4> matrices;
    PodArray<u8> tiled;
    bool clear = false;
    u32 output = 0;
    PodArray<CullResult> culling_results;
    u32 padding = 0;
    u32 max_resolution[2] = {};
    bool missing_logged = false;
};

} // namespace korvalin
