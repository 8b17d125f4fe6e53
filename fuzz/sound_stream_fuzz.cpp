// Plays a damaged bank sound from a damaged ".stream" companion, through what plays it: the file
// stream source for PCM, the stream decoder's open and decode jobs for Ogg Vorbis. The input is
// {u8 choice, u32 bank size, the bank, the companion}: the bank is indexed as the sound system
// indexes it, and choice picks the sound (bits 1 to 7) and whether it loops (bit 0). Every block
// handed out is read whole; a stream that neither gives blocks nor ends once its companion has
// been read is a fault, as is any read outside the data.
#include "foundation/text/id_hash.h"
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_files.h"
#include "resource/disk_file_system.h"
#include "resource/file_queue.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "sound/orvella_bank.h"
#include "sound/stream_source.h"
#include "sound/vorbis_decoder.h"
#include "tests/support/doubles/memory_data_source.h"
#include "tests/support/job_pool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace korvalin;

namespace {

volatile u64 sink;

const u64 bank_type = IdHash64("orvella_bank").id;
const u64 bank_name = IdHash64("bank").id;

// What stays for the whole run: the resource system with the companion as the bank's stream
// data, the file queue and a one-worker pool for the decoder's jobs.
struct Player {
    Player() : directory(make_fuzz_directory("sound_stream")) {
        create_file_queue(default_allocator(), registry, default_allocator());
        manager.add_type(bank_type);
        source.add_stream(bank_type, bank_name, &disk, directory + "/bank.stream");
    }

    ThreadRegistry registry{"main"};
    test::MemoryDataSource source;
    ResourceLoader loader{&registry, &source};
    ResourceManager manager{&loader};
    DiskFileSystem disk{""};
    test::JobPool jobs{1};
    std::string directory;
};

Player* player;

// Reads every audio byte of a block: its header must describe bytes that are there.
void read_block(const void* block) {
    const SoundRecord& record = *static_cast<const SoundRecord*>(block);
    const u8* audio = record.audio();
    u64 sum = record.frames + record.format.channels;
    for (u32 i = 0; i < record.audio_size; ++i)
        sum += audio[i];
    sink = sink + sum;
}

// Pulls blocks until the stream ends or enough went round a loop twice.
void play(StreamSource& stream) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int blocks = 0; blocks < 6;) {
        StreamBuffer buffer = stream.next_buffer();
        if (buffer.block) {
            read_block(buffer.block);
            ++blocks;
        }
        if (buffer.finished)
            return;
        if (!buffer.block) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "a stream neither gave a block nor ended\n");
                std::abort();
            }
            std::this_thread::yield();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    player = new Player;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 5 || size > 1 << 18)
        return 0;
    u32 bank_size;
    std::memcpy(&bank_size, data + 1, 4);
    if (bank_size > size - 5)
        bank_size = u32(size - 5);
    // Banks are read in place from 4-byte boundaries.
    std::vector<u32> bank((bank_size + 3) / 4 + 1, 0);
    std::memcpy(bank.data(), data + 5, bank_size);

    Allocator& allocator = default_allocator();
    SoundIndex index(allocator);
    index_bank(index, bank_name, bank.data(), bank_size);
    std::vector<const SoundIndexEntry*> streamed;
    for (const auto& entry : index) {
        if (entry.value.stream_size != 0)
            streamed.push_back(&entry.value);
    }
    if (streamed.empty())
        return 0;
    // A new file each time, so that reads of the last one still in flight see their own bytes.
    std::string companion = player->directory + "/bank.stream";
    write_fuzz_file(companion + ".new", data + 5 + bank_size, size - 5 - bank_size);
    if (std::rename((companion + ".new").c_str(), companion.c_str()) != 0) {
        std::perror("rename");
        std::abort();
    }
    const SoundIndexEntry& sound = *streamed[(data[0] >> 1) % streamed.size()];
    u8 loop = data[0] & 1;
    StreamSource* stream = nullptr;
    if (sound.record->format.format_tag == vorbis_format_tag)
        stream = make_object<VorbisPingPongStreamDecoder>(
            allocator, player->jobs.jobs, player->manager, *sound.record, 0, bank_name,
            sound.stream_offset, sound.stream_size, 0.5f, loop, allocator, 0);
    else
        stream =
            make_file_stream_source(allocator, allocator, player->manager, *sound.record, 0,
                                    bank_name, sound.stream_offset, sound.stream_size, 0.4f, loop);
    if (!stream)
        return 0;
    play(*stream);
    delete_object(allocator, stream);
    return 0;
}
