/*
 * Maps flag names to bits of a 64-bit mask. load keeps the names' hashes in list order, bit
 * searches them, and the two mask functions shift 1 by the index found in the process-wide list.
 */
#include "renderer/core/shader_pass_flags.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"

namespace korvalin {

void ShaderPassFlags::load(const BinaryConfigValue& list) {
    if (list.kind() == BinaryConfigKind::nil)
        return;
    u32 count = list.size();
    if (!names.resize(count))
        return;
    for (u32 i = 0; i < count; ++i) {
        const char* name = list.element(i).to_string("");
        names[i] = IdHash32(name).id;
        if (i >= unlisted_pass_flag_bit)
            log_info("ShaderPassFlags", "Pass flag '%s' is beyond bit %u: it shares bit %u", name,
                     unlisted_pass_flag_bit - 1, unlisted_pass_flag_bit);
    }
}

u32 ShaderPassFlags::bit(u32 name) const {
    // The search stops at index 62 even in a longer list, so a name listed at index 70 gets 63, as
    // one not found does.
    for (u32 i = 0; i < names.size() && i < unlisted_pass_flag_bit; ++i) {
        if (names[i] == name)
            return i;
    }
    return unlisted_pass_flag_bit;
}

u64 shader_pass_flag_mask(u32 name) {
    const ShaderPassFlags* flags = render_shader_pass_flags();
    return u64(1) << (flags ? flags->bit(name) : unlisted_pass_flag_bit);
}

u64 set_shader_pass_flag_bit(u64 mask, u32 name, bool on) {
    u64 bit = shader_pass_flag_mask(name);
    return on ? mask | bit : mask & ~bit;
}

} // namespace korvalin
