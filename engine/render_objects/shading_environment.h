// ShadingEnvironment: the lighting and post-processing settings a world is drawn with, taken from
// a "shading_environment" resource.
//
// Owned by its World (World::create_shading_environment); main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until shading environments are built: the resource is kept, nothing is reflected.
class ShadingEnvironment {
public:
    ShadingEnvironment();
    ~ShadingEnvironment();
    ShadingEnvironment(const ShadingEnvironment&) = delete;
    ShadingEnvironment& operator=(const ShadingEnvironment&) = delete;

    void set_resource(void* resource);
    void unregister();

    void* resource = nullptr;
};

} // namespace korvalin
