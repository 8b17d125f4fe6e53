/*
 * Stores variable-sized records back to back in one growing array and keeps the objects they name
 * alive. Appending a record does not hold its objects: hold is a separate call. Reading steps from
 * record to record by their stored sizes.
 */
#include "platform/d3d11/command_stream.h"

#include "platform/d3d11/unknown.h"

#include <algorithm>
#include <cstring>

namespace korvalin::d3d11 {

namespace {
constexpr uint32_t align8(uint64_t bytes) {
    return uint32_t((bytes + 7) & ~uint64_t(7));
}
} // namespace

void* CommandStream::append_bytes(Command command, uint32_t payload, uint32_t extra) {
    // A 12-byte payload with the 8-byte header makes 20 bytes, rounded up to 24.
    uint32_t size = align8(uint64_t(sizeof(CommandRecord)) + payload + extra);
    size_t at = used_;
    // Growing may move the array, so payload pointers from earlier appends must not be used after
    // this.
    words_.resize((used_ + size) / 8);
    used_ += size;
    auto* record = reinterpret_cast<CommandRecord*>(reinterpret_cast<uint8_t*>(words_.data()) + at);
    std::memset(record, 0, size);
    record->command = command;
    record->size = size;
    return record + 1;
}

namespace {

// The slot of the set where the object is, or the empty one where it would go.
size_t place_in(const std::vector<Unknown*>& set, const Unknown* object) {
    size_t mask = set.size() - 1;
    // The mask works because the slot count is a power of two, and the probe ends because the set
    // always keeps empty slots.
    size_t at = size_t((uintptr_t(object) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (set[at] && set[at] != object)
        at = (at + 1) & mask;
    return at;
}

} // namespace

void CommandStream::hold(Unknown* object) {
    if (!object)
        return;
    // The first hold makes 64 slots; the 33rd object doubles them, since 33 * 2 exceeds 64. Slots
    // depend on the mask, so every object is placed again.
    if ((held_.size() + 1) * 2 > held_set_.size()) {
        held_set_.assign(std::max<size_t>(64, held_set_.size() * 2), nullptr);
        for (Unknown* held : held_)
            held_set_[place_in(held_set_, held)] = held;
    }
    size_t at = place_in(held_set_, object);
    if (held_set_[at])
        return;
    held_set_[at] = object;
    object->add_ref();
    held_.push_back(object);
}

void CommandStream::append_stream(const CommandStream& other) {
    if (other.empty())
        return;
    size_t at = used_;
    words_.resize((used_ + other.used_) / 8);
    // Records carry sizes, not positions, so they can be copied as they are.
    std::memcpy(reinterpret_cast<uint8_t*>(words_.data()) + at, other.words_.data(), other.used_);
    used_ += other.used_;
    for (Unknown* object : other.held_)
        hold(object);
}

void CommandStream::take(CommandStream& other) {
    // Clearing first means the swaps leave the other stream empty.
    clear();
    words_.swap(other.words_);
    std::swap(used_, other.used_);
    held_.swap(other.held_);
    held_set_.swap(other.held_set_);
}

void CommandStream::clear() {
    words_.clear();
    used_ = 0;
    // Releasing may destroy objects whose destruction records nothing here, but take the list
    // first so that the stream is consistent whatever a destructor does.
    std::vector<Unknown*> held;
    held.swap(held_);
    // The slots are emptied but kept, so a reused stream need not grow its set again.
    std::fill(held_set_.begin(), held_set_.end(), nullptr);
    for (Unknown* object : held)
        object->release();
}

const CommandRecord* CommandStream::first() const {
    return used_ ? reinterpret_cast<const CommandRecord*>(words_.data()) : nullptr;
}

const CommandRecord* CommandStream::next(const CommandRecord* record) const {
    const auto* end = reinterpret_cast<const uint8_t*>(words_.data()) + used_;
    const auto* following = reinterpret_cast<const uint8_t*>(record) + record->size;
    return following < end ? reinterpret_cast<const CommandRecord*>(following) : nullptr;
}

} // namespace korvalin::d3d11
