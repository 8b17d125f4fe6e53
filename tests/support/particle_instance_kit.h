// ParticleInstanceKit: a render-side effect instance made from particle effect writer text, with
// its visualizers (render resources in a recording device's resource context), and a way to put
// particles into its first component as if its last update had left them there. Header-only;
// one thread. The destructor releases and frees everything and checks that no block is left.
#pragma once

#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world_exchange.h"
#include "renderer/resources/render_resource_context.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvalin::test {

struct ParticleInstanceKit {
    // setup's context is the kit's own.
    explicit ParticleInstanceKit(const std::string& text, ParticleRenderSetup setup = {},
                                 u64 resource_name = 0)
        : bytes(data_writer::write_particle_effect(text)), effect(bytes.size() / 16 + 1),
          exchange(make_particle_world_exchange()), resources(device.new_resource_context()) {
        std::memcpy(effect.data(), bytes.data(), bytes.size());
        const char* fault = validate_particle_effect(effect.data(), bytes.size());
        EXPECT_EQ(fault, nullptr) << fault;
        setup.context = resources;
        instance = ParticleEffectInstance::create(allocator, effect.data(), Matrix4x4::identity(),
                                                  1, *exchange, nullptr, resource_name, &setup);
    }
    ~ParticleInstanceKit() {
        if (instance)
            instance->release_resources(*resources);
        ParticleEffectInstance::destroy(instance);
        EXPECT_EQ(allocator.live_blocks, 0u);
        device.dispatch_resource_contexts(1, &resources);
        device.release_resource_context(resources);
        destroy_particle_world_exchange(exchange);
    }
    // count particles whose 16-byte channels, in their order, hold these values.
    void place(const std::vector<std::vector<Vector3>>& channels, u32 count) {
        ParticleStorage& storage = *instance->storages[0];
        ParticleStorageView view;
        ParticleStorageView::init(view, storage, count);
        for (u32 c = 0; c < channels.size(); ++c) {
            auto* values = reinterpret_cast<f32*>(view.channel(16 * c));
            for (u32 i = 0; i < count; ++i)
                std::memcpy(values + 4 * i, &channels[c][i], 12);
        }
        storage.render_count = storage.live_count = count;
    }

    std::string bytes;
    struct alignas(16) Chunk {
        u8 bytes[16];
    };
    std::vector<Chunk> effect;
    TestAllocator allocator;
    ParticleWorldExchange* exchange;
    RecordingRenderDevice device;
    RenderResourceContext* resources;
    ParticleEffectInstance* instance = nullptr;
};

} // namespace korvalin::test
