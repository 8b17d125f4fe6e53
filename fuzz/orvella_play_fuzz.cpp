// Plays a damaged sound project: the project and a bank are loaded through the resource manager
// as the game loads them, the sound system is made over the project (which validates it), and
// every event of a project that passed is triggered on a 3D and a 2D source, with parameters set,
// stopped, paused and resumed across updates that the test device mixes. The input is
// {u32 project size, the project, the bank}. A hole in the validation shows as a read outside a
// block or a fault at play time, where the sound system follows the project's indices and offsets.
#include "foundation/text/id_hash.h"
#include "foundation/threads/thread_allocator.h"
#include "platform/xaudio2/test_device.h"
#include "resource/file_queue.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "sound/orvella_sound_system.h"
#include "sound/sound_output.h"
#include "tests/support/doubles/memory_data_source.h"
#include "tests/support/job_pool.h"

#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

const u64 master_type = IdHash64("orvella_master").id;
const u64 bank_type = IdHash64("orvella_bank").id;
const u64 master_name = IdHash64("master").id;
const u64 bank_name = IdHash64("bank").id;

// What stays for the whole run: the resource system over memory, a one-worker pool for the
// sound system's jobs and the test device, which mixes only when asked.
struct Player {
    Player() {
        create_file_queue(default_allocator(), registry, default_allocator());
        manager.add_type(master_type);
        ResourceType* banks = manager.add_type(bank_type);
        banks->bring_out = bring_out_orvella_bank;
        banks->user = &installed;
        xaudio2::install_test_device(&device);
    }

    ThreadRegistry registry{"main"};
    test::MemoryDataSource source;
    ResourceLoader loader{&registry, &source};
    ResourceManager manager{&loader};
    test::JobPool jobs{1};
    xaudio2::TestDevice device;
    SoundSystem* installed = nullptr;
};

Player* player;

void load(u64 type, u64 name, const u8* bytes, size_t size) {
    player->source.add(type, name, std::string(reinterpret_cast<const char*>(bytes), size));
    player->manager.queue_load(&type, &name, nullptr, nullptr);
    player->manager.flush();
}

// Mixes dt of sound in pieces that fit the buffer whatever the device's channel count.
void step(OrvellaSoundSystem& system, f32 dt) {
    system.update(dt);
    constexpr u32 piece = 512;
    static f32 mixed[piece * xaudio2::max_channels];
    if (!system.output())
        return;
    for (u32 left = u32(dt * 48000.0f); left > 0;) {
        u32 frames = left < piece ? left : piece;
        system.output()->engine->render(mixed, frames);
        left -= frames;
    }
}

void play(OrvellaSoundSystem& system) {
    u32 space = system.create_sound_space();
    system.set_listener_pose(space, 0, {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    u32 near = system.create_source(space);
    u32 far = system.create_source(space);
    system.set_source_pose(far, {{30, 4, 0}, {0, 1, 0}, {0, 0, 1}});
    const u32* events = reinterpret_cast<const u32*>(system.sections().events);
    std::vector<u32> playing;
    for (u32 e = 0; e < events[0]; ++e) {
        u32 event = events[1 + 2 * e];
        for (u32 source : {near, far}) {
            u32 id = system.trigger_event(event, source, nullptr, i32(e));
            playing.push_back(id);
            // Switch conditions read parameters by name: a few names a project may use.
            for (u32 parameter : {IdHash32("distance").id, IdHash32("mode").id, u32(e)})
                system.set_parameter(id, parameter, f32(e % 3));
        }
    }
    for (int frame = 0; frame < 12; ++frame) {
        step(system, 0.05f);
        if (frame == 3 && !playing.empty())
            system.pause(playing[0], 0.1f);
        if (frame == 6 && !playing.empty())
            system.resume(playing[0], 0.1f);
        if (frame == 8 && playing.size() > 1)
            system.stop(playing[1]);
    }
    system.stop_all(space);
    step(system, 0.05f);
    system.destroy_source(far);
    system.destroy_source(near);
    system.destroy_sound_space(space);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    player = new Player;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 4 || size > 1 << 18)
        return 0;
    u32 master_size;
    std::memcpy(&master_size, data, 4);
    if (master_size > size - 4)
        master_size = u32(size - 4);
    load(master_type, master_name, data + 4, master_size);
    load(bank_type, bank_name, data + 4 + master_size, size - 4 - master_size);
    ResourceManager& manager = player->manager;
    void* project = manager.get(master_type, master_name);
    if (resource_present(project)) {
        SoundSystem* made =
            make_orvella_sound_system(default_allocator(), "", player->jobs.jobs, manager,
                                      static_cast<OrvellaProject*>(project));
        if (made) {
            player->installed = made;
            play(*static_cast<OrvellaSoundSystem*>(made));
            player->installed = nullptr;
            delete_object(default_allocator(), made);
        }
    }
    manager.release(bank_type, bank_name, nullptr);
    manager.release(master_type, master_name, nullptr);
    return 0;
}
