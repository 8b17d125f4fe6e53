/*
 * Checks a bank from the outside in, header first, then the entry table, then each record with its
 * audio, because each step reads only what the step before showed to exist. The entries that pass
 * become index values pointing straight into the caller's memory. The bank must therefore stay in
 * place while the index holds them.
 */
#include "sound/orvella_bank.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

void index_bank(SoundIndex& index, u64 bank_name, const void* bank, u64 size) {
    const char* name = IdHash64::to_string(IdHash64{bank_name});
    if (reinterpret_cast<uintptr_t>(bank) % 4 != 0 || size < sizeof(OrvellaBank)) {
        log_info("[Orvella]", "Bank %s is damaged: its header is cut short; left out.", name);
        return;
    }
    const OrvellaBank& header = *static_cast<const OrvellaBank*>(bank);
    // The size test above keeps the subtraction from wrapping, and the u64 product cannot
    // overflow: 3 entries of 24 bytes need 72 bytes after the header.
    if (u64(header.entry_count) * sizeof(BankEntry) > size - sizeof(OrvellaBank)) {
        log_info("[Orvella]", "Bank %s is damaged: its %u entries run past its data; left out.",
                 name, header.entry_count);
        return;
    }
    const u8* base = static_cast<const u8*>(bank);
    for (u32 i = 0; i < header.entry_count; ++i) {
        const BankEntry& entry = header.entries()[i];
        u64 record = entry.record_offset;
        bool fits = record % 4 == 0 && record <= size && size - record >= sound_record_size;
        // Every record's in-memory audio is read from the bank: a streamed sound's too, its
        // beginning, which plays (or opens its decoder) before the ".stream" companion is read.
        if (fits) {
            SoundRecord found;
            // SoundRecord is padded to 68 bytes in memory, so copying the stored 66 avoids reading
            // past a record that ends the bank.
            std::memcpy(&found, base + record, sound_record_size);
            u64 room = size - record;
            // The offset is compared first so that the subtraction cannot wrap: with 100 bytes of
            // room, audio at 66 may take 34.
            fits = found.audio_offset <= room && found.audio_size <= room - found.audio_offset;
        }
        if (!fits) {
            log_info("[Orvella]",
                     "Bank %s is damaged: the record or audio of sound %016llx lies outside "
                     "it; sound left out.",
                     name, (unsigned long long)entry.sound_id());
            continue;
        }
        SoundIndexEntry value{reinterpret_cast<const SoundRecord*>(base + record),
                              entry.unused,
                              entry.stream_offset,
                              entry.stream_size,
                              bank_name,
                              bank};
        if (!index.set(entry.sound_id(), value))
            log_info("[Orvella]", "No memory to index sound %016llx of bank %s; left out.",
                     (unsigned long long)entry.sound_id(), name);
    }
}

} // namespace korvalin
