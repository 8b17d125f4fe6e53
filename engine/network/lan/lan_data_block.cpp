/*
 * Edits and searches the pairs in place in one byte array, by linear scan. A changed pair moves to
 * the end, so the same pairs set in another order give other bytes and another hash. Received
 * chunks are written at offsets derived from their index, so they may arrive in any order or
 * twice.
 */
#include "network/lan/lan_data_block.h"

#include "foundation/log.h"
#include "foundation/text/murmur_hash.h"
#include "network/bit_stream.h"
#include "network/session_wire.h"

#include <cstring>

namespace korvalin {
namespace {

// Where the pair at at ends (past its value's NUL); null when the block ends first.
const u8* pair_end(const u8* at, const u8* end, const u8** value) {
    const u8* key_end = static_cast<const u8*>(std::memchr(at, 0, size_t(end - at)));
    if (!key_end)
        return nullptr;
    *value = key_end + 1;
    // A key whose NUL is the block's last byte leaves zero bytes to search, which yields null.
    const u8* value_end = static_cast<const u8*>(std::memchr(*value, 0, size_t(end - *value)));
    return value_end ? value_end + 1 : nullptr;
}

} // namespace

const char* LanDataBlock::find(const char* key) const {
    const u8* at = bytes_.data();
    const u8* end = at + bytes_.size();
    while (at < end) {
        const u8* value;
        const u8* next = pair_end(at, end, &value);
        if (!next)
            return nullptr;
        // pair_end found both NULs inside the block, so strcmp cannot run past its end.
        if (std::strcmp(reinterpret_cast<const char*>(at), key) == 0)
            return reinterpret_cast<const char*>(value);
        at = next;
    }
    return nullptr;
}

bool LanDataBlock::set(const char* key, const char* value) {
    const char* old = find(key);
    if (old && std::strcmp(old, value) == 0)
        return false;
    u32 key_size = u32(std::strlen(key)) + 1;
    u32 value_size = u32(std::strlen(value)) + 1;
    u32 removed = 0, start = 0;
    if (old) {
        // find returns the value, so stepping back over the key and its NUL gives the pair's
        // start.
        start = u32(reinterpret_cast<const u8*>(old) - bytes_.data()) - key_size;
        removed = key_size + u32(std::strlen(old)) + 1;
    }
    u64 grown = u64(bytes_.size()) - removed + key_size + value_size;
    if (grown > max_size) {
        log_info("network", "LAN lobby data: setting '%s' would take the block past %u bytes", key,
                 max_size);
        return false;
    }
    u32 kept = bytes_.size() - removed;
    // Growing comes before any byte moves, so a failed resize leaves the old pair intact.
    if (grown > bytes_.size() && !bytes_.resize(u32(grown)))
        return false;
    if (removed) {
        u8* at = bytes_.data() + start;
        // Closes the gap: in an 8-byte block a=1, b=2, setting a to 10 moves b's 4 bytes to the
        // front and appends 5, making 9.
        std::memmove(at, at + removed, kept - start);
    }
    std::memcpy(bytes_.data() + kept, key, key_size);
    std::memcpy(bytes_.data() + kept + key_size, value, value_size);
    bytes_.resize(u32(grown));
    return true;
}

u64 LanDataBlock::hash() const {
    return murmur_hash_64(bytes_.data(), i32(bytes_.size()), 0);
}

u32 LanDataBlock::write_chunk(u8 type, u32 index, u8* out) const {
    u32 total = bytes_.size();
    u32 offset = index * chunk_size;
    u32 size = total - offset < chunk_size ? total - offset : chunk_size;
    BitStream stream;
    stream.init(out, chunk_header + chunk_size);
    stream.write_u8(type);
    write_aligned_u32(stream, total);
    stream.write_u16(u16(index));
    stream.write_bytes(bytes_.data() + offset, size);
    return stream.bytes_used();
}

bool LanDataBlock::store_chunk(BitStream& body) {
    u32 total = read_aligned_u32(body);
    u32 index = body.read_u16();
    if (body.overflowed() || total > max_size)
        return false;
    u32 count = (total + chunk_size - 1) / chunk_size;
    // A total of 0 gives a count of 0, so every index is refused.
    if (index >= count)
        return false;
    // For a total of 2500, chunks 0 and 1 hold 1024 bytes and chunk 2 holds 452.
    u32 size = index == count - 1 ? total - index * chunk_size : chunk_size;
    if (body.bytes_left() < size)
        return false;
    u32 old = bytes_.size();
    if (!bytes_.resize(total))
        return false;
    if (total > old)
        std::memset(bytes_.data() + old, 0, total - old);
    body.read_bytes(bytes_.data() + index * chunk_size, size);
    return true;
}

} // namespace korvalin
