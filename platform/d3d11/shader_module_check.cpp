#include "platform/d3d11/shader_module_check.h"

#include <spirv-tools/libspirv.h>

#include <cstdio>

namespace korvalin::d3d11 {

bool check_shader_module(const ShaderBlob& blob, char* message, size_t capacity) {
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
    if (!context) {
        std::snprintf(message, capacity, "the SPIR-V validator could not start");
        return false;
    }
    spv_const_binary_t binary{blob.spirv, blob.spirv_word_count};
    spv_diagnostic diagnostic = nullptr;
    spv_result_t result = spvValidate(context, &binary, &diagnostic);
    if (result != SPV_SUCCESS)
        std::snprintf(message, capacity, "%s",
                      diagnostic && diagnostic->error ? diagnostic->error
                                                      : "the SPIR-V module is not valid");
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    return result == SPV_SUCCESS;
}

} // namespace korvalin::d3d11
