/*
 * Loads sound files and reverb settings as raw blocks that are used in place, without a parsing
 * step. Both loaders take the same path: read_whole copies the archive into a fresh block, a check
 * yields either null or a fault text, and accepted keeps the block or frees it. Callers therefore
 * see a complete block that passed its check, or null.
 */
#include "sound/sound_resources.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "platform/xaudio2/reverb.h"
#include "sound/orvella_bank.h"

#include <cstring>

namespace korvalin {

namespace {

// The archive's bytes in a block of their own, 16-byte aligned for the records read in place;
// null (and logged) when there are none or they cannot be read.
void* read_whole(const char* kind, const u64* name, InputArchive& archive, Allocator& allocator,
                 u64& size) {
    size = archive.bytes_left();
    // The upper bound keeps the size within 32 bits: 4294967295 bytes is the largest accepted.
    if (size == 0 || size > 0xFFFFFFFFu) {
        log_info("sound", "%s %s has no readable data", kind,
                 IdHash64::to_string(IdHash64(*name)));
        return nullptr;
    }
    void* block = allocator.allocate(size, 16).pointer;
    if (!block || !archive.read(block, size)) {
        log_info("sound", "Cannot read the %llu bytes of %s %s", (unsigned long long)size, kind,
                 IdHash64::to_string(IdHash64(*name)));
        allocator.deallocate(block);
        return nullptr;
    }
    return block;
}

// Keeps block when fault is null; otherwise logs, frees it and answers null.
void* accepted(const char* kind, const u64* name, void* block, const char* fault,
               Allocator& allocator) {
    // Ownership turns on fault: without one the block passes to the caller, with one it is freed
    // here and must not be touched again.
    if (!fault)
        return block;
    log_info("sound", "%s %s refused: %s", kind, IdHash64::to_string(IdHash64(*name)), fault);
    allocator.deallocate(block);
    return nullptr;
}

} // namespace

const char* check_wav_resource(const void* data, u64 size) {
    if (size < sound_record_size)
        return "shorter than a sound record";
    // Working on a copy means data needs no particular alignment.
    SoundRecord record;
    std::memcpy(&record, data, sound_record_size);
    // audio_offset counts from the start of the resource, so the smallest valid value is the
    // record's own size.
    if (record.audio_offset < sound_record_size)
        return "audio overlaps the record";
    // Summed in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFF0 plus size 0x20 would
    // come to 0x10 and look as if it fitted.
    if (u64(record.audio_offset) + record.audio_size > size)
        return "audio runs past the end";
    return nullptr;
}

void* load_wav_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                        RenderResourceContext*, const EntryProperties*) {
    u64 size = 0;
    void* block = read_whole("Sound", name, archive, allocator, size);
    if (!block)
        return nullptr;
    return accepted("Sound", name, block, check_wav_resource(block, size), allocator);
}

void* load_sound_environment_resource(void*, const u64* name, InputArchive& archive,
                                      Allocator& allocator, RenderResourceContext*,
                                      const EntryProperties*) {
    u64 size = 0;
    void* block = read_whole("Sound environment", name, archive, allocator, size);
    if (!block)
        return nullptr;
    // Must match exactly, since the block is later read as this struct.
    const char* fault = size == sizeof(xaudio2::ReverbI3DL2Parameters)
                            ? nullptr
                            : "not the size of reverb settings";
    return accepted("Sound environment", name, block, fault, allocator);
}

} // namespace korvalin
