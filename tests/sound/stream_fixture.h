// A bank "bank" whose ".stream" companion is a file on disk behind a gated file system, served
// through a real resource manager and file queue, for the stream sources and the stream decoder.
// The companion starts with 16 bytes that belong to no sound, so regions start at 16.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/thread_registry.h"
#include "resource/file_queue.h"
#include "sound/stream_source.h"
#include "tests/support/doubles/gated_file_system.h"
#include "tests/support/memory_resources.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/orvella_bank.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::test {

class BankStreamTest : public ::testing::Test {
protected:
    BankStreamTest() {
        create_file_queue(default_allocator(), registry, default_allocator());
        resources.add("orvella_bank", "bank", data_writer::orvella_bank("").data);
    }
    ~BankStreamTest() override { destroy_file_queue(default_allocator()); }

    // The record (kept 4-byte aligned) and the companion's bytes of the sound.
    void write_sound(const std::string& record_bytes, const std::string& stream) {
        record.assign((record_bytes.size() + 3) / 4, 0);
        std::memcpy(record.data(), record_bytes.data(), record_bytes.size());
        companion = stream;
        write_whole_file(directory / "bank.stream", std::string(16, 'x') + companion);
        resources.source().add_stream(IdHash64("orvella_bank").id, IdHash64("bank").id, &disk,
                                      directory / "bank.stream");
    }

    const SoundRecord& sound() const {
        return *reinterpret_cast<const SoundRecord*>(record.data());
    }
    static u64 bank() { return IdHash64("bank").id; }

    // Asks until the source hands something out or ends.
    static StreamBuffer pull(StreamSource& source) {
        for (;;) {
            StreamBuffer buffer = source.next_buffer();
            if (buffer.block || buffer.finished)
                return buffer;
            std::this_thread::yield();
        }
    }

    ThreadRegistry registry{"main"};
    MemoryResources resources;
    TempDirectory directory;
    GatedFileSystem disk;
    std::vector<u32> record;
    std::string companion;
};

inline std::string audio_of(const StreamBuffer& buffer) {
    const SoundRecord* block = static_cast<const SoundRecord*>(buffer.block);
    return std::string(reinterpret_cast<const char*>(block->audio()), block->audio_size);
}

} // namespace korvalin::test
