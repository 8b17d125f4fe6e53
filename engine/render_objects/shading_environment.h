// ShadingEnvironment: the lighting and post-processing settings a world is drawn with, taken from
// a "shading_environment" resource.
//
// Owned by its World (World::create_shading_environment); main thread only.
#pragma once

#include "script/script_handle.h"
#include "script/script_type_tag.h"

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

    // Scripts hold an environment by its handle.
    u32 tag = script_type_tag::shading_environment;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    void* resource = nullptr;
};

} // namespace korvalin
