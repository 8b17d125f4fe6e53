// Tables of damage done to a written resource, for tests that its loader refuses every damaged
// copy with the reason it logs, reads nothing outside the bytes, and gives back all it took.
#pragma once

#include "resource/resource_loader.h"

#include <functional>
#include <initializer_list>
#include <string>

namespace korvalin::test {

using Damage = std::function<void(std::string&)>;

// Writes value over the four bytes at offset `at`.
Damage overwrite_word(size_t at, u32 value);

struct DamageCase {
    const char* what;
    Damage damage;
    // The reason logged after "<label> <name> refused: "; null for bytes that still load.
    const char* fault;
};

// Loads each damaged copy of good as the resource `name`. A case with a fault must load nothing
// and log "<label> <name's hex> refused: <fault>"; one without must load, and loaded checks the
// result and gives it back. Afterwards no block of the loads' allocator may be left.
void expect_refusals(const std::string& good, std::initializer_list<DamageCase> cases,
                     ResourceLoadFunction load, const char* label, const char* name,
                     const std::function<void(void* loaded, Allocator& allocator)>& loaded);

} // namespace korvalin::test
