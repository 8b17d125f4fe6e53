// Draw submission through the render-context executor on the graphics layer over Vulkan
// (Mesa's software rasteriser): the CPU time the render thread spends per draw turning sorted
// entries into layer calls, and the layer calls it makes per draw. The rasteriser's own time
// (about 40 microseconds a draw on lavapipe) is left out: each frame's work is sent to the GPU
// and waited for outside the timed part.
//
// Draws of one pass with the same streams repeat nothing but their constants; varied draws
// change pass, texture and constants every draw. The references are the same draws with the
// executor's mirrors forgotten before every draw (everything sent again), the deferred path on 1
// to 8 workers against the immediate path (wall time until the frame is submitted: the workers
// record and translate their lists, the render thread plays them), and the same draws recorded
// straight into Vulkan by hand. Against that last one the engine's time runs on until the frame is submitted: executor,
// layer calls and the layer's translation into a Vulkan command buffer. Both sides are timed by
// the render thread's own CPU clock, which leaves out the rasteriser's threads. A last case
// makes a level's worth of textures and streams (more than a driver keeps memory allocations
// for) and draws each once, with no reference: it counts the device's allocations.
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/shader_blob.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"
#include "renderer/core/render_globals.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/resources/render_resource.h"
#include "tests/support/compiled_config.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_entries.h"
#include "tests/support/test_shaders.h"
#include "tests/support/textured_draws.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

// The calling thread's CPU time: other threads' work (the rasteriser's) is not in it.
double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The process's CPU time, all of its threads.
double process_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The time per draw of n draws an iteration, as a counter.
void count_draws(benchmark::State& state, u32 n) {
    state.counters["ns_per_draw"] =
        benchmark::Counter(double(n) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

using test::render_handle;
using Vertex = test::TexturedVertex;

const Vertex triangle[3] = {
    {-0.1f, -0.1f, 0.5f, 0, 0}, {0.1f, -0.1f, 0.5f, 1, 0}, {0, 0.1f, 0.5f, 0, 1}};

// Draw i of a frame: its constants (a translation on a 9 x 9 grid), pass and texture.
struct DrawOf {
    DrawOf(u32 i, bool varied) : pass(varied ? i % 3 : 0), texture(varied ? i % 4 : 0) {
        matrix[12] = f32(i % 9) * 0.2f - 0.8f;
        matrix[13] = f32(i / 9 % 9) * 0.2f - 0.8f;
    }
    f32 matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u32 pass;
    u32 texture;
};

const u8 texels[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {90, 90, 90, 255}};

// A device drawing into a 64 x 64 target with a program of three passes, four textures and one
// stream of small triangles; or, with many, no textures or streams until make_resources makes
// a level's worth, one texture and one stream for each draw.
class DrawFrame {
public:
    explicit DrawFrame(JobDispatcher* jobs, bool many = false)
        : device_(jobs), program_(make_device(), 3, 6, 7), many_(many) {
        target_.handle = render_handle(render_resource_render_target, 1);
        target_.pixel_format = 0;
        target_.width = target_.height = 64;
        manager().create(target_);
        vertices_.assign(triangle, triangle + 3);
        if (!many)
            make_resources(4, 1);
    }

    void make_resources(u32 textures, u32 streams) {
        for (u32 i = 0; i < textures; ++i) {
            auto& texture =
                *textures_.emplace_back(std::make_unique<RenderTexture>(default_allocator()));
            texture.handle = render_handle(render_resource_texture, 2 + i);
            texture.pixel_format = 0;
            texture.width = texture.height = 1;
            texture.data.push_back(reinterpret_cast<u64>(texels[i % 4]));
            manager().create(texture);
        }
        for (u32 i = 0; i < streams; ++i) {
            RenderVertexStream stream;
            stream.handle = render_handle(render_resource_vertex_stream, 8 + i);
            stream.vertex_count = 3;
            stream.stride = sizeof(Vertex);
            manager().create(stream, vertices_.data());
        }
    }

    D3DResourceManager& manager() { return device_.resource_manager(); }
    D3DRenderDevice& device() { return device_; }

    // A state block binding the target, then n draws: of one pass, texture and stream (only the
    // constants change), or varying pass, texture and constants; with many, draw i reads the
    // i-th texture and stream.
    void record(u32 n, bool varied) {
        entries_ = std::make_unique<test::RenderEntries>();
        test::add_target_block(*entries_, &target_);
        for (u32 i = 0; i < n; ++i) {
            DrawOf of(i, varied);
            std::vector<u8> draw = program_.draw(
                render_handle(render_resource_vertex_stream, 8 + (many_ ? i : 0)), 3,
                render_handle(render_resource_texture, 2 + (many_ ? i : of.texture)), of.matrix);
            entries_->add(u64(i + 1) << 20 | (of.pass + 1), render_command_draw, draw.data(),
                          u32(draw.size()));
        }
    }
    const test::RenderEntries& entries() const { return *entries_; }

    // The records the immediate context holds, before the frame goes to the GPU.
    u32 pending_calls() {
        const d3d11::CommandStream& stream = device_.device()->immediate().stream();
        u32 calls = 0;
        for (const d3d11::CommandRecord* record = stream.first(); record;
             record = stream.next(record))
            ++calls;
        return calls;
    }
    // Draws the recorded frame once, untimed: the rasteriser compiles its pipelines on first
    // use, which would otherwise weigh on the first iteration.
    void warm_up() {
        device_.execute_sorted(u32(entries_->list.size()), entries_->list.data());
        finish();
    }
    // Sends the frame and waits for the GPU.
    void finish() {
        d3d11::DeviceContext& context = device_.device()->immediate();
        d3d11::Ref<d3d11::Query> fence;
        d3d11::QueryDesc desc;
        device_.device()->create_query(&desc, fence.put());
        context.end(fence.get());
        u32 done = 0;
        // Polled with pauses: a spinning render thread would take a core from the rasteriser
        // and fill a profile of the timed part with the wait.
        while (context.get_data(fence.get(), &done, sizeof done, 0) == d3d11::s_false)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        device_.executor()->begin_frame();
    }

private:
    // The device, initialised before the program is made on it.
    D3DResourceManager& make_device() {
        // The frame's handles are made by hand, outside the device's pool: keep the pool's own
        // takers (the deferred batches' instance buffers) off their slots.
        test::reserve_hand_made_slots(device_, 64);
        RenderDeviceSettings settings;
        if (!device_.initialize(&settings))
            std::abort();
        return device_.resource_manager();
    }

    D3DRenderDevice device_;
    test::TexturedProgram program_;
    RenderTarget target_;
    std::vector<std::unique_ptr<RenderTexture>> textures_;
    std::vector<Vertex> vertices_;
    std::unique_ptr<test::RenderEntries> entries_;
    bool many_;
};

struct Globals {
    explicit Globals(const char* caps) {
        create_render_globals();
        load_render_caps(test::CompiledConfig(caps).root());
    }
    ~Globals() { destroy_render_globals(); }
};

// The same frame recorded straight into Vulkan, as a renderer that knows its draws would: one
// command buffer and one rendering, the pipeline bound when the pass changes, the texture pushed
// when it changes, and each draw's constants written into its own slice of one mapped uniform
// buffer and pushed. Drawn on the software rasteriser when there is one, as the layer's tests
// draw.
class HandFrame {
public:
    HandFrame(u32 n, bool varied) : n_(n) {
        for (u32 i = 0; i < n; ++i)
            draws_.emplace_back(i, varied);
        ready_ = make_device() && make_resources() && make_pipelines();
    }
    ~HandFrame() {
        if (!device_)
            return;
        vkDeviceWaitIdle(device_);
        for (VkPipeline pipeline : pipelines_)
            vkDestroyPipeline(device_, pipeline, nullptr);
        vkDestroyPipelineLayout(device_, layout_, nullptr);
        vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
        for (VkShaderModule module : modules_)
            vkDestroyShaderModule(device_, module, nullptr);
        vkDestroySampler(device_, sampler_, nullptr);
        for (VkImageView view : views_)
            vkDestroyImageView(device_, view, nullptr);
        for (VkImage image : images_)
            vkDestroyImage(device_, image, nullptr);
        for (VkBuffer buffer : buffers_)
            vkDestroyBuffer(device_, buffer, nullptr);
        for (VkDeviceMemory memory : memories_)
            vkFreeMemory(device_, memory, nullptr);
        vkDestroyFence(device_, fence_, nullptr);
        vkDestroyCommandPool(device_, pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
        vkDestroyInstance(instance_, nullptr);
    }
    HandFrame(const HandFrame&) = delete;
    HandFrame& operator=(const HandFrame&) = delete;

    bool ready() const { return ready_; }

    // The frame's command buffer, ended: what is timed.
    void record() {
        vkResetCommandPool(device_, pool_, 0);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(commands_, &begin);
        VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colour.imageView = target_view_;
        colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea.extent = {size, size};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &colour;
        vkCmdBeginRendering(commands_, &rendering);
        VkViewport viewport{0.0f, f32(size), f32(size), -f32(size), 0.0f, 1.0f};
        VkRect2D scissor{{0, 0}, {size, size}};
        vkCmdSetViewport(commands_, 0, 1, &viewport);
        vkCmdSetScissor(commands_, 0, 1, &scissor);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(commands_, 0, 1, &vertex_buffer_, &offset);
        u32 pass = ~0u, texture = ~0u;
        for (u32 i = 0; i < n_; ++i) {
            const DrawOf& draw = draws_[i];
            if (draw.pass != pass) {
                pass = draw.pass;
                vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[pass]);
            }
            std::memcpy(constants_ + VkDeviceSize(i) * constants_stride_, draw.matrix,
                        sizeof draw.matrix);
            VkDescriptorBufferInfo buffer{constant_buffer_, VkDeviceSize(i) * constants_stride_,
                                          sizeof draw.matrix};
            VkDescriptorImageInfo image{VK_NULL_HANDLE, texture_views_[draw.texture],
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            VkDescriptorImageInfo sampler{sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
            VkWriteDescriptorSet writes[3] = {};
            for (VkWriteDescriptorSet& write : writes) {
                write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                write.descriptorCount = 1;
            }
            writes[0].dstBinding = constants_binding_;
            writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            writes[0].pBufferInfo = &buffer;
            writes[1].dstBinding = texture_binding_;
            writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            writes[1].pImageInfo = &image;
            writes[2].dstBinding = sampler_binding_;
            writes[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
            writes[2].pImageInfo = &sampler;
            // Pushed descriptors that a push leaves out keep what was pushed before.
            u32 count = draw.texture != texture ? 3 : 1;
            texture = draw.texture;
            push_descriptors_(commands_, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, count,
                              writes);
            vkCmdDraw(commands_, 3, 1, 0, 0);
        }
        vkCmdEndRendering(commands_);
        vkEndCommandBuffer(commands_);
    }
    void submit() {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands_;
        vkQueueSubmit(queue_, 1, &submit, fence_);
    }
    void wait() {
        vkWaitForFences(device_, 1, &fence_, VK_TRUE, ~0ull);
        vkResetFences(device_, 1, &fence_);
    }

private:
    static constexpr u32 size = 64;

    bool make_device() {
        VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        application.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instance.pApplicationInfo = &application;
        if (vkCreateInstance(&instance, nullptr, &instance_) != VK_SUCCESS)
            return false;
        u32 count = 0;
        vkEnumeratePhysicalDevices(instance_, &count, nullptr);
        std::vector<VkPhysicalDevice> adapters(count);
        vkEnumeratePhysicalDevices(instance_, &count, adapters.data());
        for (VkPhysicalDevice adapter : adapters) {
            VkPhysicalDeviceProperties properties;
            vkGetPhysicalDeviceProperties(adapter, &properties);
            if (properties.apiVersion < VK_API_VERSION_1_3)
                continue;
            if (!physical_ || properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                physical_ = adapter;
                constants_stride_ =
                    std::max<VkDeviceSize>(64, properties.limits.minUniformBufferOffsetAlignment);
            }
        }
        if (!physical_)
            return false;
        vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, families.data());
        u32 family = 0;
        while (family < count && !(families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT))
            ++family;
        if (family == count)
            return false;
        f32 priority = 1.0f;
        VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue.queueFamilyIndex = family;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkPhysicalDeviceVulkan13Features features{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        features.dynamicRendering = VK_TRUE;
        // The shaders, compiled from HLSL, declare the extension that keeps their semantics.
        std::vector<const char*> extensions = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
        vkEnumerateDeviceExtensionProperties(physical_, nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> offered(count);
        vkEnumerateDeviceExtensionProperties(physical_, nullptr, &count, offered.data());
        for (const VkExtensionProperties& extension : offered)
            if (std::strcmp(extension.extensionName,
                            VK_GOOGLE_HLSL_FUNCTIONALITY_1_EXTENSION_NAME) == 0)
                extensions.push_back(VK_GOOGLE_HLSL_FUNCTIONALITY_1_EXTENSION_NAME);
        VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        device.pNext = &features;
        device.queueCreateInfoCount = 1;
        device.pQueueCreateInfos = &queue;
        device.enabledExtensionCount = u32(extensions.size());
        device.ppEnabledExtensionNames = extensions.data();
        if (vkCreateDevice(physical_, &device, nullptr, &device_) != VK_SUCCESS)
            return false;
        vkGetDeviceQueue(device_, family, 0, &queue_);
        push_descriptors_ = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(device_, "vkCmdPushDescriptorSetKHR"));
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.queueFamilyIndex = family;
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandBufferCount = 1;
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        return push_descriptors_ &&
               vkCreateCommandPool(device_, &pool, nullptr, &pool_) == VK_SUCCESS &&
               (allocate.commandPool = pool_,
                vkAllocateCommandBuffers(device_, &allocate, &commands_) == VK_SUCCESS) &&
               vkCreateFence(device_, &fence, nullptr, &fence_) == VK_SUCCESS;
    }

    bool bind_memory(VkMemoryRequirements needs, VkMemoryPropertyFlags flags,
                     VkDeviceMemory& memory) {
        VkPhysicalDeviceMemoryProperties properties;
        vkGetPhysicalDeviceMemoryProperties(physical_, &properties);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex = ~0u;
        for (u32 i = 0; i < properties.memoryTypeCount && allocate.memoryTypeIndex == ~0u; ++i)
            if ((needs.memoryTypeBits & (1u << i)) &&
                (properties.memoryTypes[i].propertyFlags & flags) == flags)
                allocate.memoryTypeIndex = i;
        if (allocate.memoryTypeIndex == ~0u ||
            vkAllocateMemory(device_, &allocate, nullptr, &memory) != VK_SUCCESS)
            return false;
        memories_.push_back(memory);
        return true;
    }
    // A buffer in host-visible, coherent memory, mapped for its life; null when none.
    u8* host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = usage;
        if (vkCreateBuffer(device_, &info, nullptr, &buffer) != VK_SUCCESS)
            return nullptr;
        buffers_.push_back(buffer);
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(device_, buffer, &needs);
        VkDeviceMemory memory;
        void* mapped = nullptr;
        if (!bind_memory(needs,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                         memory) ||
            vkBindBufferMemory(device_, buffer, memory, 0) != VK_SUCCESS ||
            vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
            return nullptr;
        return static_cast<u8*>(mapped);
    }
    VkImageView image(u32 side, VkImageUsageFlags usage, VkImage& made) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {side, side, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = usage;
        VkDeviceMemory memory;
        VkMemoryRequirements needs;
        if (vkCreateImage(device_, &info, nullptr, &made) != VK_SUCCESS)
            return VK_NULL_HANDLE;
        images_.push_back(made);
        vkGetImageMemoryRequirements(device_, made, &needs);
        if (!bind_memory(needs, 0, memory) ||
            vkBindImageMemory(device_, made, memory, 0) != VK_SUCCESS)
            return VK_NULL_HANDLE;
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = made;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView out = VK_NULL_HANDLE;
        if (vkCreateImageView(device_, &view, nullptr, &out) != VK_SUCCESS)
            return VK_NULL_HANDLE;
        views_.push_back(out);
        return out;
    }
    static void to_layout(VkCommandBuffer commands, VkImage image, VkImageLayout from,
                          VkImageLayout to) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    }

    // The target, the four textures (uploaded), the sampler, the triangle and the constants.
    bool make_resources() {
        VkImage target;
        target_view_ = image(size, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, target);
        if (!target_view_)
            return false;
        VkBuffer upload;
        u8* staged = host_buffer(sizeof texels, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, upload);
        if (!staged)
            return false;
        std::memcpy(staged, texels, sizeof texels);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(commands_, &begin);
        to_layout(commands_, target, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        for (u32 i = 0; i < 4; ++i) {
            VkImage texture;
            texture_views_[i] =
                image(1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, texture);
            if (!texture_views_[i])
                return false;
            to_layout(commands_, texture, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy copy{};
            copy.bufferOffset = i * 4;
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {1, 1, 1};
            vkCmdCopyBufferToImage(commands_, upload, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   1, &copy);
            to_layout(commands_, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
        vkEndCommandBuffer(commands_);
        submit();
        wait();
        VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        if (vkCreateSampler(device_, &sampler, nullptr, &sampler_) != VK_SUCCESS)
            return false;
        u8* vertices =
            host_buffer(sizeof triangle, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertex_buffer_);
        if (!vertices)
            return false;
        std::memcpy(vertices, triangle, sizeof triangle);
        constants_ = host_buffer(std::max(1u, n_) * constants_stride_,
                                 VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, constant_buffer_);
        return constants_ != nullptr;
    }

    // One push-descriptor layout of what the two shaders read, and a pipeline per pass.
    bool make_pipelines() {
        std::vector<uint32_t> words[2] = {test::shader_blob("position_uv_vs"),
                                          test::shader_blob("textured_ps")};
        d3d11::ShaderBlob blobs[2];
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        VkPipelineShaderStageCreateInfo stages[2] = {};
        const VkShaderStageFlagBits stage_bits[2] = {VK_SHADER_STAGE_VERTEX_BIT,
                                                     VK_SHADER_STAGE_FRAGMENT_BIT};
        for (u32 s = 0; s < 2; ++s) {
            const char* error = nullptr;
            if (!d3d11::read_shader_blob(words[s].data(), words[s].size() * 4, blobs[s], &error))
                return false;
            VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            module.codeSize = blobs[s].spirv_word_count * 4;
            module.pCode = blobs[s].spirv;
            VkShaderModule made;
            if (vkCreateShaderModule(device_, &module, nullptr, &made) != VK_SUCCESS)
                return false;
            modules_.push_back(made);
            stages[s] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            stages[s].stage = stage_bits[s];
            stages[s].module = made;
            stages[s].pName = blobs[s].entry;
            for (u32 r = 0; r < blobs[s].resource_count; ++r) {
                const d3d11::ShaderBlobResource& resource = blobs[s].resources[r];
                bindings.push_back({resource.binding, VkDescriptorType(resource.descriptor_type), 1,
                                    VkShaderStageFlags(stage_bits[s]), nullptr});
                auto kind = d3d11::ResourceClass(resource.resource_class);
                (kind == d3d11::ResourceClass::constant_buffer ? constants_binding_
                 : kind == d3d11::ResourceClass::texture       ? texture_binding_
                                                         : sampler_binding_) = resource.binding;
            }
        }
        VkDescriptorSetLayoutCreateInfo set{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set.bindingCount = u32(bindings.size());
        set.pBindings = bindings.data();
        if (vkCreateDescriptorSetLayout(device_, &set, nullptr, &set_layout_) != VK_SUCCESS)
            return false;
        VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout.setLayoutCount = 1;
        layout.pSetLayouts = &set_layout_;
        if (vkCreatePipelineLayout(device_, &layout, nullptr, &layout_) != VK_SUCCESS)
            return false;

        // The vertex shader's inputs, by semantic, from the triangle's vertices.
        VkVertexInputBindingDescription stream{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        std::vector<VkVertexInputAttributeDescription> attributes;
        for (u32 i = 0; i < blobs[0].input_count; ++i) {
            const d3d11::ShaderBlobInput& input = blobs[0].inputs[i];
            bool position = std::strcmp(blobs[0].text(input.semantic), "POSITION") == 0;
            attributes.push_back({input.location, 0,
                                  position ? VK_FORMAT_R32G32B32_SFLOAT : VK_FORMAT_R32G32_SFLOAT,
                                  position ? 0u : u32(offsetof(Vertex, u))});
        }
        VkPipelineVertexInputStateCreateInfo input{
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &stream;
        input.vertexAttributeDescriptionCount = u32(attributes.size());
        input.pVertexAttributeDescriptions = attributes.data();
        VkPipelineInputAssemblyStateCreateInfo assembly{
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        viewport.viewportCount = viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo depth{
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        VkPipelineColorBlendAttachmentState attachment{};
        attachment.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blend.attachmentCount = 1;
        blend.pAttachments = &attachment;
        const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic_state{
            VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic_state.dynamicStateCount = 2;
        dynamic_state.pDynamicStates = dynamic;
        VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &format;
        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.pNext = &rendering;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depth;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic_state;
        info.layout = layout_;
        // The program's three passes have the same shaders and states, as in the engine's frame.
        for (VkPipeline& pipeline : pipelines_)
            if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) !=
                VK_SUCCESS)
                return false;
        return true;
    }

    u32 n_;
    std::vector<DrawOf> draws_;
    bool ready_ = false;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors_ = nullptr;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> memories_;
    std::vector<VkBuffer> buffers_;
    std::vector<VkImage> images_;
    std::vector<VkImageView> views_;
    VkImageView target_view_ = VK_NULL_HANDLE;
    VkImageView texture_views_[4] = {};
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkBuffer vertex_buffer_ = VK_NULL_HANDLE;
    VkBuffer constant_buffer_ = VK_NULL_HANDLE;
    u8* constants_ = nullptr;
    VkDeviceSize constants_stride_ = 256;
    u32 constants_binding_ = 0, texture_binding_ = 0, sampler_binding_ = 0;
    std::vector<VkShaderModule> modules_;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipelines_[3] = {};
};

// Render-thread CPU time of the executor's part, as a manual time (a shared machine's wall time
// says more about its other work). range(0): draws; range(1): 1 varied passes, textures and
// constants; mirrors: forgotten before every draw when false.
void run_draws(benchmark::State& state, bool mirrors) {
    Globals globals("");
    DrawFrame frame(nullptr);
    u32 n = u32(state.range(0));
    frame.record(n, state.range(1) != 0);
    const test::RenderEntries& entries = frame.entries();
    D3DRenderContextExecutor& executor = *frame.device().executor();
    u64 calls = 0;
    for (auto _ : state) {
        double start = thread_seconds();
        if (mirrors) {
            frame.device().execute_sorted(u32(entries.list.size()), entries.list.data());
        } else {
            for (const SortEntry& entry : entries.list) {
                executor.reset();
                executor.execute(1, &entry);
            }
            executor.commit_input_layouts();
        }
        state.SetIterationTime(thread_seconds() - start);
        calls += frame.pending_calls();
        frame.finish();
    }
    count_draws(state, n);
    state.counters["calls_per_draw"] = double(calls) / double(state.iterations()) / double(n);
}

void BM_executor_draws(benchmark::State& state) {
    run_draws(state, true);
}
void BM_no_mirrors_draws(benchmark::State& state) {
    run_draws(state, false);
}
BENCHMARK(BM_executor_draws)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(BM_no_mirrors_draws)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Render-thread CPU time until the frame is submitted to Vulkan, as a manual time: the engine's
// executor, its layer calls and the layer's translation into a Vulkan command buffer (range as
// for run_draws), against the same draws recorded by hand. The software rasteriser draws on
// threads of its own, which the render thread's clock leaves out.
void BM_executor_vulkan_draws(benchmark::State& state) {
    Globals globals("");
    DrawFrame frame(nullptr);
    u32 n = u32(state.range(0));
    frame.record(n, state.range(1) != 0);
    const test::RenderEntries& entries = frame.entries();
    d3d11::DeviceContext& immediate = frame.device().device()->immediate();
    frame.warm_up();
    for (auto _ : state) {
        double start = thread_seconds();
        frame.device().execute_sorted(u32(entries.list.size()), entries.list.data());
        immediate.flush();
        state.SetIterationTime(thread_seconds() - start);
        frame.finish();
    }
    count_draws(state, n);
}

void BM_hand_vulkan_draws(benchmark::State& state) {
    u32 n = u32(state.range(0));
    HandFrame frame(n, state.range(1) != 0);
    if (!frame.ready()) {
        state.SkipWithError("no Vulkan 1.3 device with push descriptors");
        return;
    }
    for (auto _ : state) {
        double start = thread_seconds();
        frame.record();
        frame.submit();
        state.SetIterationTime(thread_seconds() - start);
        frame.wait();
    }
    count_draws(state, n);
}
BENCHMARK(BM_executor_vulkan_draws)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(BM_hand_vulkan_draws)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// The deferred path on range(1) workers, its CPU part (recording, command lists, playback into
// the immediate stream); range(1) 0 is the immediate path.
void BM_dispatch_workers(benchmark::State& state) {
    u32 workers = u32(state.range(1));
    Globals globals(workers ? "use_deferred_contexts = true" : "");
    std::unique_ptr<test::JobPool> pool;
    if (workers)
        pool = std::make_unique<test::JobPool>(workers);
    DrawFrame frame(pool ? &pool->jobs : nullptr);
    u32 n = u32(state.range(0));
    frame.record(n, true);
    const test::RenderEntries& entries = frame.entries();
    d3d11::DeviceContext& immediate = frame.device().device()->immediate();
    frame.warm_up();
    double cpu = 0;
    for (auto _ : state) {
        double start = process_seconds();
        frame.device().execute_sorted(u32(entries.list.size()), entries.list.data());
        immediate.flush();
        cpu += process_seconds() - start;
        state.PauseTiming();
        frame.finish();
        state.ResumeTiming();
    }
    count_draws(state, n);
    // The CPU time of every thread in the timed part: the work the workers share, which a
    // machine busy with other work cannot run side by side.
    state.counters["cpu_us"] = cpu / double(state.iterations()) * 1e6;
}
BENCHMARK(BM_dispatch_workers)
    ->ArgsProduct({{4000}, {0, 1, 2, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A level's worth of live resources, more than a driver may keep memory allocations for: range(0)
// textures and as many vertex streams made through the resource manager (wall time per
// resource), then one frame with a draw reading each texture and stream (render-thread CPU time
// per draw until submitted). Fails when the layer reports anything, a failed allocation among
// it; the device's memory allocations are a counter.
void BM_live_resources(benchmark::State& state) {
    Globals globals("");
    u32 n = u32(state.range(0));
    double making = 0, drawing = 0;
    u64 allocations = 0;
    for (auto _ : state) {
        DrawFrame frame(nullptr, true);
        u64 messages = d3d11::message_count();
        auto start = std::chrono::steady_clock::now();
        frame.make_resources(n, n);
        making += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frame.record(n, false);
        frame.finish(); // the uploads done, and the executor's frame begun
        const test::RenderEntries& entries = frame.entries();
        double cpu = thread_seconds();
        frame.device().execute_sorted(u32(entries.list.size()), entries.list.data());
        frame.device().device()->immediate().flush();
        drawing += thread_seconds() - cpu;
        frame.finish();
        allocations = static_cast<d3d11::vulkan::Device&>(frame.device().device()->backend())
                          .memory_blocks()
                          .allocation_count();
        if (d3d11::message_count() != messages) {
            state.SkipWithError("the layer reported a failure");
            return;
        }
    }
    double runs = double(state.iterations());
    state.counters["make_us_per_resource"] = making / runs / (2.0 * n) * 1e6;
    state.counters["draw_ns_per_draw"] = drawing / runs / n * 1e9;
    state.counters["allocations"] = double(allocations);
}
BENCHMARK(BM_live_resources)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

const bool ratios = bench::add_ratio_rules(
    {{"BM_no_mirrors_", "BM_executor_"}, {"BM_hand_vulkan_", "BM_executor_vulkan_"}});

} // namespace
} // namespace korvalin
