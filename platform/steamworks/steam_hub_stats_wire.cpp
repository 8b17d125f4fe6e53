/*
 * Carries the stats calls over the link and holds both ends of it. hub_serve_stats_request decodes
 * a request, runs it on the context and writes the reply, while LinkedStats encodes each call
 * through named or simple and decodes what comes back. Both ends must agree on the order and width
 * of the fields, so a change to one needs the same change in the other.
 */
#include "platform/steamworks/steam_hub_stats_wire.h"

#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_friends_wire.h"

#include <cstring>
#include <string>

namespace korvalin::steamworks {

namespace {

// Copies the bit pattern, where a cast would convert the number: 1.0f travels as 0x3F800000, not
// as 1. float_of undoes it.
uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float float_of(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

bool hub_serve_stats_request(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    // An empty request reads as 0, which is no StatsCall, and so ends in the default case.
    StatsCall call = StatsCall(in.u8());
    switch (call) {
    case StatsCall::request_current:
        out.u8(context.request_current_stats());
        return true;
    case StatsCall::store:
        out.u8(context.store_stats());
        return true;
    case StatsCall::reset_all: {
        uint8_t achievements_too = in.u8();
        // Checked before the call runs; otherwise a cut-off frame would read as 0 and still reset
        // the stats.
        if (in.failed())
            return false;
        out.u8(context.reset_all_stats(achievements_too != 0));
        return true;
    }
    case StatsCall::get_int:
    case StatsCall::get_float: {
        std::string name = in.text();
        if (in.failed())
            return false;
        // A refused read leaves these at zero, and the reply still carries both fields, so its
        // shape doesn't depend on the outcome.
        int32_t whole = 0;
        float real = 0.0f;
        // The type of the second argument picks the get_stat overload, and with it the stat type
        // that is accepted.
        bool read = call == StatsCall::get_int ? context.get_stat(name.c_str(), whole)
                                               : context.get_stat(name.c_str(), real);
        out.u8(read);
        out.u32(call == StatsCall::get_int ? uint32_t(whole) : bits_of(real));
        return true;
    }
    case StatsCall::set_int:
    case StatsCall::set_float: {
        std::string name = in.text();
        uint32_t value = in.u32();
        if (in.failed())
            return false;
        // The cast back restores negative numbers: -1 travels as 0xFFFFFFFF.
        out.u8(call == StatsCall::set_int ? context.set_stat(name.c_str(), int32_t(value))
                                          : context.set_stat(name.c_str(), float_of(value)));
        return true;
    }
    case StatsCall::get_achievement: {
        std::string name = in.text();
        if (in.failed())
            return false;
        bool achieved = false;
        bool read = context.get_achievement(name.c_str(), achieved);
        out.u8(read);
        out.u8(achieved);
        return true;
    }
    case StatsCall::set_achievement: {
        std::string name = in.text();
        if (in.failed())
            return false;
        out.u8(context.set_achievement(name.c_str()));
        return true;
    }
    default:
        return false;
    }
}

// The reader returned points into storage, so the caller must keep storage alive while it reads. A
// value is sent only for the set calls; null leaves the field out, as the get calls require.
FrameReader LinkedStats::named(StatsCall which, const char* name, std::vector<uint8_t>& storage,
                               const uint32_t* value) {
    // A name that can't be sent looks to the callers like a lost link: the fields read as zero,
    // which they turn into false.
    if (!name || !hub_text_fits(name)) {
        FrameReader none(nullptr, 0);
        none.u8(); // fails the reader: nothing was sent
        return none;
    }
    FrameWriter frame(0, uint8_t(HubRequest::user_stats));
    frame.u8(uint8_t(which));
    frame.text(name);
    if (value)
        frame.u32(*value);
    return hub_.call(frame, storage);
}

// A negative extra means no field. Zero is a real value: resetting without achievements sends a 0
// byte, which the serving side needs.
bool LinkedStats::simple(StatsCall which, int extra) {
    FrameWriter frame(0, uint8_t(HubRequest::user_stats));
    frame.u8(uint8_t(which));
    if (extra >= 0)
        frame.u8(uint8_t(extra));
    std::vector<uint8_t> reply;
    return hub_.call(frame, reply).u8() != 0;
}

bool LinkedStats::request_current_stats() {
    return simple(StatsCall::request_current);
}

bool LinkedStats::get_stat(const char* name, int32_t& value) {
    std::vector<uint8_t> reply;
    FrameReader in = named(StatsCall::get_int, name, reply);
    bool read = in.u8() != 0;
    uint32_t got = in.u32();
    // A reply cut off after its flag would give a value of 0, so failed() is checked too. The
    // caller's value changes only on success.
    if (!read || in.failed())
        return false;
    value = int32_t(got);
    return true;
}

bool LinkedStats::get_stat(const char* name, float& value) {
    std::vector<uint8_t> reply;
    FrameReader in = named(StatsCall::get_float, name, reply);
    bool read = in.u8() != 0;
    uint32_t got = in.u32();
    if (!read || in.failed())
        return false;
    value = float_of(got);
    return true;
}

bool LinkedStats::set_stat(const char* name, int32_t value) {
    std::vector<uint8_t> reply;
    // A named copy, because named takes the field by address to tell a value of zero from no
    // value.
    uint32_t bits = uint32_t(value);
    return named(StatsCall::set_int, name, reply, &bits).u8() != 0;
}

bool LinkedStats::set_stat(const char* name, float value) {
    std::vector<uint8_t> reply;
    uint32_t bits = bits_of(value);
    return named(StatsCall::set_float, name, reply, &bits).u8() != 0;
}

bool LinkedStats::get_achievement(const char* name, bool& achieved) {
    std::vector<uint8_t> reply;
    FrameReader in = named(StatsCall::get_achievement, name, reply);
    bool read = in.u8() != 0;
    bool got = in.u8() != 0;
    // As in get_stat, achieved is written only when the whole reply arrived and the hub knew the
    // achievement.
    if (!read || in.failed())
        return false;
    achieved = got;
    return true;
}

bool LinkedStats::set_achievement(const char* name) {
    std::vector<uint8_t> reply;
    return named(StatsCall::set_achievement, name, reply).u8() != 0;
}

bool LinkedStats::store_stats() {
    return simple(StatsCall::store);
}

bool LinkedStats::reset_all_stats(bool achievements_too) {
    return simple(StatsCall::reset_all, achievements_too ? 1 : 0);
}

} // namespace korvalin::steamworks
