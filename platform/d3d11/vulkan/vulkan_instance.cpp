/*
 * Starts Vulkan for the Direct3D 11 layer, lists its adapters, picks feature levels, makes devices
 * and translates formats. vulkan_backend hands out one backend object, which wraps a counted
 * Vulkan instance in a VulkanInstance; that object describes adapters by index and makes devices
 * from them. At most two Vulkan instances are shared through the table, one per validation choice,
 * and acquire_instance and release_instance must be paired because the last release destroys the
 * instance. Making a device checks the adapter's foundation first, then the feature level, then
 * finds the same adapter in the instance the device will live on, and only then calls make_device.
 */
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvalin::d3d11 {

namespace vulkan {

namespace {

// create_instance passes the address of this pointer as a one-name layer list, so it has to stay a
// pointer object; a char array would not give an address of the right type.
constexpr const char* validation_layer = "VK_LAYER_KHRONOS_validation";

// Runs inside whichever Vulkan call raised the message. Returning VK_FALSE lets that call go on;
// VK_TRUE would make it fail with a validation error.
VKAPI_ATTR VkBool32 VKAPI_CALL
on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                      const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    report("vulkan: %s", data && data->pMessage ? data->pMessage : "(no text)");
    return VK_FALSE;
}

// Turns validation on for instances whose caller did not ask for it. The variable must be exactly
// "1": unset, empty, "true" and "01" all leave the choice to the caller.
bool forced_validation() {
    const char* value = std::getenv("KORVALIN_VULKAN_VALIDATION");
    return value && std::strcmp(value, "1") == 0;
}

// Synchronisation validation, on top of the validation layer: hazards between commands that the
// barriers miss are reported as any other message. Slow, so asked for apart.
bool synchronisation_validation() {
    const char* value = std::getenv("KORVALIN_VULKAN_SYNC_VALIDATION");
    return value && std::strcmp(value, "1") == 0;
}

// Extensions that a layer brings itself are listed under the layer's name, not in the list for a
// null layer, so the offered lambda in create_instance cannot stand in for this query.
bool layer_offers(const char* layer, const char* extension) {
    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(layer, &count, nullptr);
    std::vector<VkExtensionProperties> offered(count);
    vkEnumerateInstanceExtensionProperties(layer, &count, offered.data());
    return std::any_of(offered.begin(), offered.end(), [&](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, extension) == 0;
    });
}

// Asked before creation because vkCreateInstance fails outright on a layer it cannot find, where
// running without validation is still useful.
bool has_layer(const char* name) {
    uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const VkLayerProperties& layer : layers)
        if (std::strcmp(layer.layerName, name) == 0)
            return true;
    return false;
}

// Sort key for adapters, lower first: discrete 0, integrated 1, virtual 2, unknown types 3,
// software 4. A software renderer thus comes last, even behind a type this switch does not know.
int rank(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device, &properties);
    switch (properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 4;
    default:
        return 3;
    }
}

// Builds an instance and its sorted adapter list, or returns null if the extensions cannot be
// listed or vkCreateInstance fails. A missing validation layer is not a failure: the instance is
// made without it. The caller owns the result; acquire_instance calls this under the table's lock
// and counts the users.
Instance* create_instance(bool validation) {
    uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS)
        return nullptr;
    std::vector<VkExtensionProperties> available(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
    auto offered = [&](const char* name) {
        return std::any_of(available.begin(), available.end(), [&](const VkExtensionProperties& e) {
            return std::strcmp(e.extensionName, name) == 0;
        });
    };
    std::vector<const char*> extensions;
    bool surfaces = false;
    // Surfaces for the window systems this session has: a window system that is not there
    // only complains when its extension starts.
    bool x11 = std::getenv("DISPLAY"), wayland = std::getenv("WAYLAND_DISPLAY");
    // The window system extensions depend on VK_KHR_surface, so it is looked for first and added
    // only when one of them is in use. With only WAYLAND_DISPLAY set and everything offered, the
    // list becomes VK_KHR_wayland_surface, VK_KHR_surface; with neither variable set it stays
    // empty and surfaces stays false, which later keeps the swapchain extension off the device.
    if (offered(VK_KHR_SURFACE_EXTENSION_NAME)) {
        for (auto [name, present] :
             {std::pair{"VK_KHR_xlib_surface", x11}, std::pair{"VK_KHR_xcb_surface", x11},
              std::pair{"VK_KHR_wayland_surface", wayland}})
            if (present && offered(name)) {
                extensions.push_back(name);
                surfaces = true;
            }
        if (surfaces)
            extensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    // Clearing the local flag here switches off all that hangs on it below: the debug extension,
    // the layer name, the message chain and synchronisation validation.
    if (validation && !has_layer(validation_layer)) {
        report("the Vulkan validation layer is not installed; running without it");
        validation = false;
    }
    if (validation)
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Synchronisation checks run inside the validation layer, so the setting has no effect unless
    // validation itself survived the test above.
    bool synchronisation = validation && synchronisation_validation();
    if (synchronisation && layer_offers(validation_layer, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME))
        extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    else if (synchronisation) {
        report("the Vulkan validation layer cannot validate synchronisation; running without it");
        synchronisation = false;
    }

    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.pApplicationName = "korvalin";
    application.pEngineName = "korvalin";
    // Vulkan 1.3 is the version the calls are written for. An individual adapter may still be
    // older, which missing_foundation tests before a device is made.
    application.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Performance advice is left out: images stay in the general layout on purpose.
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    messenger_info.pfnUserCallback = on_validation_message;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // These two structures are filled in any case but reach Vulkan only when chained below. Being
    // pointed to, they must stay alive until vkCreateInstance returns, so they cannot move into
    // the inner block.
    VkValidationFeatureEnableEXT enabled = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &enabled;
    if (validation) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &validation_layer;
        info.pNext = &messenger_info; // also covers instance creation and destruction
        if (synchronisation) {
            // The message structure is hung behind this one so that both stay reachable: info,
            // then features, then messenger_info. Setting info.pNext first would lose the
            // messenger.
            features.pNext = info.pNext;
            info.pNext = &features;
        }
    }
    // The unique_ptr frees the record if vkCreateInstance fails; from there on nothing returns
    // early, and release hands the record to the caller.
    auto made = std::make_unique<Instance>();
    if (vkCreateInstance(&info, nullptr, &made->instance) != VK_SUCCESS)
        return nullptr;
    // Holds what was obtained, not what was asked: it is false for a validation request that found
    // no layer.
    made->validation = validation;
    made->surfaces = surfaces;
    if (validation) {
        // The messenger chained to the create info covers only creation and destruction, so a
        // lasting one is made for all calls between. Its functions belong to an extension and are
        // looked up through the instance; if the lookup gives null, the instance works on without
        // the messenger.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(made->instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create)
            create(made->instance, &messenger_info, nullptr, &made->messenger);
    }
    count = 0;
    vkEnumeratePhysicalDevices(made->instance, &count, nullptr);
    made->adapters.resize(count);
    vkEnumeratePhysicalDevices(made->instance, &count, made->adapters.data());
    // The second call writes back how many handles it filled in. Should an adapter vanish between
    // the calls, this drops the empty slots at the end. No adapters at all leaves an empty list,
    // and the instance is still returned.
    made->adapters.resize(count);
    // Puts the preferred adapter at index 0. The sort is stable, so two discrete cards keep the
    // order the loader gave them.
    std::stable_sort(made->adapters.begin(), made->adapters.end(),
                     [](VkPhysicalDevice a, VkPhysicalDevice b) { return rank(a) < rank(b); });
    return made.release();
}

// The lock guards both slots and also the users count of the instances in them; it is held for the
// whole of acquiring and releasing.
struct Instances {
    std::mutex lock;
    Instance* kinds[2] = {}; // without, with validation
};

// A local static is built on first use, once even with several threads, so callers need not care
// about the order in which globals are initialised.
Instances& instances() {
    static Instances all;
    return all;
}

} // namespace

// Returns the shared instance for the validation choice with one more user, or null if it cannot
// be made. Each non-null result needs one release_instance.
Instance* acquire_instance(bool validation) {
    validation = validation || forced_validation();
    Instances& all = instances();
    std::lock_guard guard(all.lock);
    // The bool is the index: false takes slot 0, true slot 1. This is a reference to the slot, so
    // the assignment below fills the table. A failed creation leaves the slot null and the next
    // call tries again. An instance that had to do without the layer still sits in slot 1, which
    // keeps the missing layer from being looked for and reported at each request.
    Instance*& kind = all.kinds[validation];
    if (!kind)
        kind = create_instance(validation);
    if (kind)
        ++kind->users;
    return kind;
}

// Gives back one use. The instance must be non-null and have a use left, and whatever was made
// from it must be gone before the last call, since that one destroys it.
void release_instance(Instance* instance) {
    Instances& all = instances();
    std::lock_guard guard(all.lock);
    if (--instance->users)
        return;
    // The slot is emptied under the same lock as the count, so a later acquire makes a new
    // instance instead of finding the one being destroyed.
    for (Instance*& kind : all.kinds)
        if (kind == instance)
            kind = nullptr;
    // The messenger is a child of the instance and has to go first.
    if (instance->messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance->instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy)
            destroy(instance->instance, instance->messenger, nullptr);
    }
    vkDestroyInstance(instance->instance, nullptr);
    delete instance;
}

// The cases match the four depth formats in the pairs table. A depth format added there needs a
// case here, or it would be taken for colour. Combined formats give both aspects, which Vulkan
// wants in a layout transition unless separate depth and stencil layouts are enabled; make_device
// does not enable them.
VkImageAspectFlags aspects_of(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

namespace {

// One row of the table below, where order matters: vulkan_format takes the first fitting member of
// a typeless family. Packed Vulkan names run from the high bits down while Direct3D names run from
// the low bits up, so r10g10b10a2 pairs with A2B10G10R10 and b5g6r5 with R5G6B5. The mapping is
// not reversible: b8g8r8a8 and b8g8r8x8 both give B8G8R8A8, so the x8 form's unused byte becomes a
// real alpha in Vulkan.
struct FormatPair {
    Format format;
    VkFormat vulkan;
};

// Typed formats; typeless ones take a member's.
constexpr FormatPair pairs[] = {
    {Format::r32g32b32a32_float, VK_FORMAT_R32G32B32A32_SFLOAT},
    {Format::r32g32b32a32_uint, VK_FORMAT_R32G32B32A32_UINT},
    {Format::r32g32b32a32_sint, VK_FORMAT_R32G32B32A32_SINT},
    {Format::r32g32b32_float, VK_FORMAT_R32G32B32_SFLOAT},
    {Format::r32g32b32_uint, VK_FORMAT_R32G32B32_UINT},
    {Format::r32g32b32_sint, VK_FORMAT_R32G32B32_SINT},
    {Format::r16g16b16a16_float, VK_FORMAT_R16G16B16A16_SFLOAT},
    {Format::r16g16b16a16_unorm, VK_FORMAT_R16G16B16A16_UNORM},
    {Format::r16g16b16a16_uint, VK_FORMAT_R16G16B16A16_UINT},
    {Format::r16g16b16a16_snorm, VK_FORMAT_R16G16B16A16_SNORM},
    {Format::r16g16b16a16_sint, VK_FORMAT_R16G16B16A16_SINT},
    {Format::r32g32_float, VK_FORMAT_R32G32_SFLOAT},
    {Format::r32g32_uint, VK_FORMAT_R32G32_UINT},
    {Format::r32g32_sint, VK_FORMAT_R32G32_SINT},
    {Format::d32_float_s8x24_uint, VK_FORMAT_D32_SFLOAT_S8_UINT},
    {Format::r10g10b10a2_unorm, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {Format::r10g10b10a2_uint, VK_FORMAT_A2B10G10R10_UINT_PACK32},
    {Format::r11g11b10_float, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {Format::r8g8b8a8_unorm, VK_FORMAT_R8G8B8A8_UNORM},
    {Format::r8g8b8a8_unorm_srgb, VK_FORMAT_R8G8B8A8_SRGB},
    {Format::r8g8b8a8_uint, VK_FORMAT_R8G8B8A8_UINT},
    {Format::r8g8b8a8_snorm, VK_FORMAT_R8G8B8A8_SNORM},
    {Format::r8g8b8a8_sint, VK_FORMAT_R8G8B8A8_SINT},
    {Format::r16g16_float, VK_FORMAT_R16G16_SFLOAT},
    {Format::r16g16_unorm, VK_FORMAT_R16G16_UNORM},
    {Format::r16g16_uint, VK_FORMAT_R16G16_UINT},
    {Format::r16g16_snorm, VK_FORMAT_R16G16_SNORM},
    {Format::r16g16_sint, VK_FORMAT_R16G16_SINT},
    {Format::d32_float, VK_FORMAT_D32_SFLOAT},
    {Format::r32_float, VK_FORMAT_R32_SFLOAT},
    {Format::r32_uint, VK_FORMAT_R32_UINT},
    {Format::r32_sint, VK_FORMAT_R32_SINT},
    {Format::d24_unorm_s8_uint, VK_FORMAT_D24_UNORM_S8_UINT},
    {Format::r8g8_unorm, VK_FORMAT_R8G8_UNORM},
    {Format::r8g8_uint, VK_FORMAT_R8G8_UINT},
    {Format::r8g8_snorm, VK_FORMAT_R8G8_SNORM},
    {Format::r8g8_sint, VK_FORMAT_R8G8_SINT},
    {Format::r16_float, VK_FORMAT_R16_SFLOAT},
    {Format::d16_unorm, VK_FORMAT_D16_UNORM},
    {Format::r16_unorm, VK_FORMAT_R16_UNORM},
    {Format::r16_uint, VK_FORMAT_R16_UINT},
    {Format::r16_snorm, VK_FORMAT_R16_SNORM},
    {Format::r16_sint, VK_FORMAT_R16_SINT},
    {Format::r8_unorm, VK_FORMAT_R8_UNORM},
    {Format::r8_uint, VK_FORMAT_R8_UINT},
    {Format::r8_snorm, VK_FORMAT_R8_SNORM},
    {Format::r8_sint, VK_FORMAT_R8_SINT},
    {Format::r9g9b9e5_sharedexp, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},
    {Format::bc1_unorm, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
    {Format::bc1_unorm_srgb, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {Format::bc2_unorm, VK_FORMAT_BC2_UNORM_BLOCK},
    {Format::bc2_unorm_srgb, VK_FORMAT_BC2_SRGB_BLOCK},
    {Format::bc3_unorm, VK_FORMAT_BC3_UNORM_BLOCK},
    {Format::bc3_unorm_srgb, VK_FORMAT_BC3_SRGB_BLOCK},
    {Format::bc4_unorm, VK_FORMAT_BC4_UNORM_BLOCK},
    {Format::bc4_snorm, VK_FORMAT_BC4_SNORM_BLOCK},
    {Format::bc5_unorm, VK_FORMAT_BC5_UNORM_BLOCK},
    {Format::bc5_snorm, VK_FORMAT_BC5_SNORM_BLOCK},
    {Format::b5g6r5_unorm, VK_FORMAT_R5G6B5_UNORM_PACK16},
    {Format::b5g5r5a1_unorm, VK_FORMAT_A1R5G5B5_UNORM_PACK16},
    {Format::b8g8r8a8_unorm, VK_FORMAT_B8G8R8A8_UNORM},
    {Format::b8g8r8x8_unorm, VK_FORMAT_B8G8R8A8_UNORM},
    {Format::b8g8r8a8_unorm_srgb, VK_FORMAT_B8G8R8A8_SRGB},
    {Format::b8g8r8x8_unorm_srgb, VK_FORMAT_B8G8R8A8_SRGB},
    {Format::bc6h_uf16, VK_FORMAT_BC6H_UFLOAT_BLOCK},
    {Format::bc6h_sf16, VK_FORMAT_BC6H_SFLOAT_BLOCK},
    {Format::bc7_unorm, VK_FORMAT_BC7_UNORM_BLOCK},
    {Format::bc7_unorm_srgb, VK_FORMAT_BC7_SRGB_BLOCK},
};

// A format without a row gives VK_FORMAT_UNDEFINED, which callers must take as unsupported.
VkFormat typed_vulkan_format(Format format) {
    for (const FormatPair& pair : pairs)
        if (pair.format == format)
            return pair.vulkan;
    return VK_FORMAT_UNDEFINED;
}

} // namespace

// Picks the Vulkan format for a Direct3D one, or VK_FORMAT_UNDEFINED if there is none. A typed
// format has one answer and ignores depth_binding; the flag only chooses among the members of a
// typeless family.
VkFormat vulkan_format(Format format, bool depth_binding) {
    const FormatInfo* info = format_info(format);
    if (!info)
        return VK_FORMAT_UNDEFINED;
    if (!(info->flags & format_flag::typeless))
        return typed_vulkan_format(format);
    // The family's depth member for a depth binding, else its first colour member: the
    // members of a family share their bits, so any one can hold the memory.
    VkFormat first = VK_FORMAT_UNDEFINED;
    // With d32_float and r32_float in one family, a depth binding returns D32_SFLOAT at once;
    // otherwise d32_float is only remembered in first and the scan goes on to return R32_SFLOAT.
    // The format_info result is used without a test, so each format in the table must be known to
    // format_info.
    for (const FormatPair& pair : pairs) {
        const FormatInfo* member = format_info(pair.format);
        if (member->family != format)
            continue;
        bool is_depth = member->flags & format_flag::depth;
        if (is_depth == depth_binding)
            return pair.vulkan;
        if (first == VK_FORMAT_UNDEFINED)
            first = pair.vulkan;
    }
    // Reached when no member fits the binding. A family with only a depth member in the table
    // still gets that format for other uses, but a colour format can not serve as a depth binding,
    // so that case is undefined.
    return depth_binding ? VK_FORMAT_UNDEFINED : first;
}

namespace {

// Climbs the levels and stops at the first missing feature, whatever the adapter has beyond it.
// With BC textures, geometry shaders, cube arrays and independent blend but no tessellation, the
// answer is 10_1; without BC textures it is 9_1 even if tessellation is there.
uint32_t feature_level_of(VkPhysicalDevice physical) {
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(physical, &features);
    if (!features.textureCompressionBC)
        return feature_level::level_9_1;
    if (!features.geometryShader)
        return feature_level::level_9_3;
    if (!features.imageCubeArray || !features.independentBlend)
        return feature_level::level_10_0;
    if (!features.tessellationShader)
        return feature_level::level_10_1;
    return feature_level::level_11_0;
}

// The Vulkan 1.3 features every device of the layer stands on; the text names what is missing.
const char* missing_foundation(VkPhysicalDevice physical) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical, &properties);
    // Tested first because the 1.2 and 1.3 feature structures chained below mean something only to
    // a device of that version.
    if (properties.apiVersion < VK_API_VERSION_1_3)
        return "Vulkan 1.3";
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features12.pNext = &features13;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features12;
    vkGetPhysicalDeviceFeatures2(physical, &features);
    if (!features12.timelineSemaphore)
        return "timeline semaphores";
    if (!features13.synchronization2)
        return "synchronization2";
    if (!features13.dynamicRendering)
        return "dynamic rendering";
    // Null means nothing is missing, and make_device relies on it: it switches these three
    // features on without asking again.
    return nullptr;
}

// Physical device handles belong to the instance that listed them, so the same card has different
// handles in the two shared instances. The device UUID is the same in both.
bool same_device(VkPhysicalDevice a, VkPhysicalDevice b) {
    auto uuid = [](VkPhysicalDevice device, uint8_t* out) {
        VkPhysicalDeviceIDProperties ids{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        properties.pNext = &ids;
        vkGetPhysicalDeviceProperties2(device, &properties);
        std::memcpy(out, ids.deviceUUID, VK_UUID_SIZE);
    };
    uint8_t first[VK_UUID_SIZE], second[VK_UUID_SIZE];
    uuid(a, first);
    uuid(b, second);
    return std::memcmp(first, second, VK_UUID_SIZE) == 0;
}

// Makes the logical device with one queue. The adapter must have passed missing_foundation and
// must come from the given instance. out is written only on success, and on failure the instance's
// use is left for the caller to give back.
HResult make_device(Instance* instance, VkPhysicalDevice physical, BackendDevice** out) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    // All ones stands for no family found and also ends the loop, so the first family with both
    // abilities wins. If family 0 only transfers and family 1 has graphics and compute, the result
    // is 1.
    uint32_t family = ~0u;
    for (uint32_t i = 0; i < count && family == ~0u; ++i)
        if ((families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
            (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
            family = i;
    if (family == ~0u) {
        report("create_device: the adapter has no queue for both graphics and compute");
        return dxgi_error_unsupported;
    }

    // Every optional feature the adapter has is turned on: later parts of the layer draw with
    // them, and the feature level promises them.
    VkPhysicalDeviceFeatures supported;
    vkGetPhysicalDeviceFeatures(physical, &supported);
    // Starts with all features off and copies them one by one, because asking for a feature the
    // adapter lacks makes vkCreateDevice fail. Using a further feature takes a line here, or it
    // stays off even where the adapter has it.
    VkPhysicalDeviceFeatures enabled{};
    enabled.geometryShader = supported.geometryShader;
    enabled.tessellationShader = supported.tessellationShader;
    enabled.textureCompressionBC = supported.textureCompressionBC;
    enabled.imageCubeArray = supported.imageCubeArray;
    enabled.independentBlend = supported.independentBlend;
    enabled.dualSrcBlend = supported.dualSrcBlend;
    enabled.multiViewport = supported.multiViewport;
    enabled.samplerAnisotropy = supported.samplerAnisotropy;
    enabled.depthClamp = supported.depthClamp;
    enabled.depthBiasClamp = supported.depthBiasClamp;
    enabled.fillModeNonSolid = supported.fillModeNonSolid;
    enabled.fragmentStoresAndAtomics = supported.fragmentStoresAndAtomics;
    enabled.vertexPipelineStoresAndAtomics = supported.vertexPipelineStoresAndAtomics;
    enabled.shaderStorageImageWriteWithoutFormat = supported.shaderStorageImageWriteWithoutFormat;
    enabled.shaderImageGatherExtended = supported.shaderImageGatherExtended;
    enabled.occlusionQueryPrecise = supported.occlusionQueryPrecise;
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    features13.synchronization2 = VK_TRUE;
    features13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features12.timelineSemaphore = VK_TRUE;
    features12.pNext = &features13;

    std::vector<const char*> extensions;
    uint32_t offered = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &offered, nullptr);
    std::vector<VkExtensionProperties> available(offered);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &offered, available.data());
    auto offers = [&](const char* name) {
        return std::any_of(available.begin(), available.end(), [&](const VkExtensionProperties& e) {
            return std::strcmp(e.extensionName, name) == 0;
        });
    };
    // The swapchain extension builds on the surface extension of the instance, so the instance
    // must have been made with surfaces.
    if (instance->surfaces && offers(VK_KHR_SWAPCHAIN_EXTENSION_NAME))
        extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // Shaders compiled from HLSL keep their semantics as decorations of this extension.
    if (offers(VK_GOOGLE_HLSL_FUNCTIONALITY_1_EXTENSION_NAME))
        extensions.push_back(VK_GOOGLE_HLSL_FUNCTIONALITY_1_EXTENSION_NAME);
    // Draws bind what their shaders read by pushing descriptors where the adapter can (unless
    // KORVALIN_VULKAN_PUSH_DESCRIPTORS=0 asks for what other adapters do), else through sets
    // from pools.
    const char* push_setting = std::getenv("KORVALIN_VULKAN_PUSH_DESCRIPTORS");
    bool push_descriptors = offers(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME) &&
                            !(push_setting && std::strcmp(push_setting, "0") == 0);
    if (push_descriptors)
        extensions.push_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    // Stream output is transform feedback: buffers written by it need the extension's usage.
    VkPhysicalDeviceTransformFeedbackFeaturesEXT feedback{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT};
    if (offers(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME)) {
        // The structure is asked only when the extension is offered. The same structure, filled in
        // by the query, then serves as the request, so whatever it reports as supported is
        // switched on.
        VkPhysicalDeviceFeatures2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        query.pNext = &feedback;
        vkGetPhysicalDeviceFeatures2(physical, &query);
        feedback.pNext = nullptr;
        if (feedback.transformFeedback) {
            extensions.push_back(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME);
            // The chain becomes features12, features13, feedback. This link is also the record
            // that transform feedback is on: it is read back after creation, so another structure
            // must not be hung here without changing that test.
            features13.pNext = &feedback;
        }
    }
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &features12;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    // The core features go in here, so the pNext chain must not also hold a
    // VkPhysicalDeviceFeatures2; Vulkan forbids giving both.
    info.pEnabledFeatures = &enabled;
    info.enabledExtensionCount = uint32_t(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkDevice device = VK_NULL_HANDLE;
    VkResult result = vkCreateDevice(physical, &info, nullptr, &device);
    if (result != VK_SUCCESS) {
        report("create_device: vkCreateDevice failed (%d)", int(result));
        // Running out of memory is told apart from the rest, which the caller sees as an adapter
        // that cannot be used.
        return result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY
                   ? e_out_of_memory
                   : dxgi_error_unsupported;
    }
    auto* made = new Device(instance, physical, device, family);
    made->transform_feedback = features13.pNext != nullptr;
    if (push_descriptors) {
        // Extension commands are looked up through the device, and only if the extension was
        // enabled above.
        made->push_descriptors = reinterpret_cast<PFN_vkCmdPushDescriptorSetWithTemplateKHR>(
            vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetWithTemplateKHR"));
        made->push_writes = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    }
    *out = made;
    return s_ok;
}

// Holds one use of a shared instance, taken over from whoever constructs it and given back in the
// destructor. Devices made here take a use of their own, so they do not depend on this object's
// use.
class VulkanInstance final : public BackendInstance {
public:
    explicit VulkanInstance(Instance* instance) : instance_(instance) {}
    ~VulkanInstance() override { release_instance(instance_); }

    // The list is filled and sorted when the instance is made and not changed afterwards, so an
    // adapter index keeps its meaning for the life of this object.
    uint32_t adapter_count() override { return uint32_t(instance_->adapters.size()); }

    HResult adapter_desc(uint32_t adapter, AdapterDesc& out) override {
        if (adapter >= adapter_count())
            return dxgi_error_not_found;
        VkPhysicalDevice physical = instance_->adapters[adapter];
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(physical, &properties);
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        // Clearing comes first because the heap sizes below are added up from zero and the name is
        // copied without its ending zero.
        out = AdapterDesc{};
        // The name may be longer than the description holds: cut, and the zero after it stays.
        std::memcpy(out.Description, properties.deviceName,
                    strnlen(properties.deviceName, sizeof out.Description - 1));
        out.VendorId = properties.vendorID;
        out.DeviceId = properties.deviceID;
        // Memory counts as dedicated only if it is device local on an adapter that does not share
        // the system's memory. A discrete card with an 8 GiB local heap and a 16 GiB host heap
        // reports 8 dedicated and 16 shared; an integrated one reports all its heaps as shared.
        for (uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
            bool local = memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
            bool shared = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ||
                          properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
            (local && !shared ? out.DedicatedVideoMemory : out.SharedSystemMemory) +=
                memory.memoryHeaps[i].size;
        }
        return s_ok;
    }

    // The levels are tried in the caller's order, and level and out are set only on success. The
    // adapter index refers to this object's list even when the device ends up on the other
    // instance.
    HResult create_device(uint32_t adapter, uint32_t flags, const uint32_t* levels,
                          uint32_t level_count, uint32_t& level, BackendDevice** out) override {
        if (adapter >= adapter_count())
            return e_invalid_arg;
        VkPhysicalDevice chosen = instance_->adapters[adapter];
        if (const char* missing = missing_foundation(chosen)) {
            report("create_device: the adapter lacks %s", missing);
            return dxgi_error_unsupported;
        }
        uint32_t highest = feature_level_of(chosen);
        // The first wanted level the adapter reaches wins, not the highest one. For 11_0, 10_1,
        // 10_0 on an adapter that reaches 10_1, the answer is 10_1; listed the other way round it
        // would be 10_0. An empty list matches nothing and is refused below.
        const uint32_t* met = std::find_if(levels, levels + level_count,
                                           [&](uint32_t wanted) { return wanted <= highest; });
        if (met == levels + level_count)
            return dxgi_error_unsupported;
        // The debug flag needs an instance with the validation layer; the device is made there.
        Instance* device_instance = acquire_instance(flags & create_device_flag::debug);
        if (!device_instance)
            return dxgi_error_unsupported;
        // Stays null if the other instance does not list this adapter, which is then refused as
        // unsupported.
        VkPhysicalDevice physical = VK_NULL_HANDLE;
        for (VkPhysicalDevice candidate : device_instance->adapters)
            if (same_device(candidate, chosen))
                physical = candidate;
        HResult result =
            physical ? make_device(device_instance, physical, out) : dxgi_error_unsupported;
        // Gives back the use acquired above. On success it is kept, since the new device lives on
        // that instance.
        if (failed(result)) {
            release_instance(device_instance);
            return result;
        }
        level = *met;
        return s_ok;
    }

private:
    Instance* instance_;
};

class VulkanBackend final : public Backend {
public:
    // Asks for no validation, though the environment setting may still turn it on. The use
    // acquired here passes to the new object, whose destructor gives it back.
    HResult create_instance(BackendInstance** out) override {
        Instance* instance = acquire_instance(false);
        if (!instance) {
            report("Vulkan could not start: no loader or no driver");
            return dxgi_error_unsupported;
        }
        *out = new VulkanInstance(instance);
        return s_ok;
    }
};

} // namespace

} // namespace vulkan

// The backend keeps no state of its own, so one object made on first use serves all callers; they
// must not delete it.
Backend& vulkan_backend() {
    static vulkan::VulkanBackend backend;
    return backend;
}

} // namespace korvalin::d3d11
