// Input streams of the physics layer: where mesh creation reads cooked data from.
//
// A stream is the caller's and is read on the caller's thread. read copies up to count bytes and
// returns how many it copied; fewer than asked means the data ended, and a creation that needed
// them fails with invalid parameter.
#pragma once

#include <cstdint>

namespace korvalin::physx {

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual uint32_t read(void* destination, uint32_t count) = 0;
};

// Over a block of caller memory, which must outlive the stream. A read past the end copies what
// is left.
class MemoryInputStream final : public InputStream {
public:
    MemoryInputStream(const void* data, uint64_t size)
        : cursor_(static_cast<const uint8_t*>(data)), left_(data ? size : 0) {}

    uint32_t read(void* destination, uint32_t count) override;

private:
    const uint8_t* cursor_;
    uint64_t left_;
};

} // namespace korvalin::physx
