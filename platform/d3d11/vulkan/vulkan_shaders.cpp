#include "platform/d3d11/messages.h"
#include "platform/d3d11/shader_blob.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"

#include <atomic>

namespace korvalin::d3d11::vulkan {

HResult Device::create_shader(const ShaderBlob& blob, BackendShader** out) {
    // The driver trusts the module's interface: one past the adapter's limits may crash it.
    char fault[256];
    if (!check_shader_interface(blob, interface_limits_, fault, sizeof fault)) {
        report("create_shader: the module of entry %s: %s", blob.entry, fault);
        return e_invalid_arg;
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = size_t(blob.spirv_word_count) * 4;
    info.pCode = blob.spirv;
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult result = vkCreateShaderModule(handle(), &info, nullptr, &module);
    if (result != VK_SUCCESS) {
        report("create_shader: the module of entry %s could not be made (%d)", blob.entry,
               int(result));
        return result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY
                   ? e_out_of_memory
                   : e_invalid_arg;
    }
    *out = new Shader(*this, module);
    return s_ok;
}

namespace {
std::atomic<uint64_t> shader_serials{0};
} // namespace

Shader::Shader(Device& owner, VkShaderModule made)
    : device(owner), module(made), serial(++shader_serials) {}

// A module is only read while pipelines are made from it, never by the GPU, so it may go at once.
Shader::~Shader() {
    vkDestroyShaderModule(device.handle(), module, nullptr);
}

} // namespace korvalin::d3d11::vulkan
