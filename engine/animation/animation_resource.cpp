/*
 * Decodes the packed values of a clip's key stream, answers marker queries on the bytes in place
 * and checks a clip before it is used. The checker walks header, markers, initial keys and records
 * in that order, and each bounds test comes before the reads it guards. The marker queries rest on
 * that walk having accepted the bytes, for they index by marker_count without knowing the block's
 * size.
 */
#include "animation/animation_resource.h"

#include "animation/checked_block.h"

#include <cmath>

namespace korvalin {

namespace {

// The five 4-byte fields of AnimationResource; the markers begin right after them.
constexpr u32 header_bytes = 20;

// The single-precision value nearest 1/65534, as the packer scaled with it.
f32 position_step() {
    u32 bits = 0x37800100u;
    f32 value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Maps ten bits to steps of 3/2048 from -0.75: 0 gives -0.75, 512 gives 0 and 1023 about 0.7485.
// That covers the 0.7071 either side of zero that the three smallest components of a unit
// quaternion can reach.
f32 rotation_field(u32 value) {
    return f32(value & 0x3FFu) * (3.0f / 2048.0f) - 0.75f;
}

// The index of the first marker whose time is not below t, marker_count for none. Four markers
// a step while at least four remain, since clips with many markers are searched every transition.
u32 lower_bound(const AnimationMarker* markers, u32 count, f32 t) {
    u32 i = 0;
    // count - 3 is unsigned and would wrap for fewer than three markers, so short lists go
    // straight to the single steps. With six markers the wide step runs once at most, at 0, and
    // the loop below takes the rest.
    if (count >= 4) {
        while (i < count - 3) {
            if (markers[i].time >= t || markers[i + 1].time >= t || markers[i + 2].time >= t ||
                markers[i + 3].time >= t)
                break;
            i += 4;
        }
    }
    while (i < count && markers[i].time < t)
        ++i;
    return i;
}

// Bytes of the record that starts with word.
u32 record_bytes(u16 word) {
    // Sizes include the first word. A raw key adds a bone index, a 4-byte time and three or four
    // floats; a packed key adds a word for its time and 6 or 4 bytes of value. An unknown kind
    // counts as one word, so the walk in check still moves on.
    switch (animation_record_kind(word)) {
    case animation_record_event:
        return 10;
    case animation_record_position:
        return 20;
    case animation_record_rotation:
        return 24;
    case animation_record_packed_position:
        return 10;
    case animation_record_packed_rotation:
        return 8;
    default:
        return 2;
    }
}

} // namespace

f32 unpack_position_component(u16 q) {
    return f32(q) * position_step() * 20.0f - 10.0f;
}

Quaternion unpack_rotation(u32 packed) {
    f32 a = rotation_field(packed >> 2);
    f32 b = rotation_field(packed >> 12);
    f32 c = rotation_field(packed >> 22);
    // The squares of a unit quaternion sum to 1, which gives the omitted component. Rounded fields
    // can push the rest below zero, where the root would be NaN, hence the clamp.
    f32 rest = 1.0f - a * a - b * b - c * c;
    f32 q[4];
    u32 i = packed & 3u;
    q[i] = rest > 0.0f ? std::sqrt(rest) : 0.0f;
    // The stored components follow the omitted index and wrap: with i = 3 they land in 0, 1 and 2.
    q[(i + 1) & 3] = a;
    q[(i + 2) & 3] = b;
    q[(i + 3) & 3] = c;
    return {q[0], q[1], q[2], q[3]};
}

f32 unpack_key_time(u16 first, u16 second) {
    // Twenty bits in all: a low nibble of 1 over a second word of 0 gives 65536, or 65.536 s, and
    // the largest time is 1048.575 s.
    u32 milliseconds = (u32(first & 0xFu) << 16) | second;
    return f32(milliseconds) * 0.001f;
}

AnimationMarkers AnimationResource::markers() const {
    const auto* begin =
        reinterpret_cast<const AnimationMarker*>(reinterpret_cast<const u8*>(this) + header_bytes);
    return {begin, begin + marker_count};
}

AnimationMarker AnimationResource::next_marker(f32 t, bool looping) const {
    AnimationMarkers all = markers();
    if (marker_count == 0)
        return {0.0f, 0};
    u32 i = lower_bound(all.begin, marker_count, t);
    if (i < marker_count)
        return all.begin[i];
    // The wrapped marker has a time below t, so a caller that wants a delay must add the clip's
    // length.
    return looping ? all.begin[0] : AnimationMarker{0.0f, 0};
}

AnimationMarker AnimationResource::next_marker_with_id(u32 id, f32 t, bool looping) const {
    AnimationMarkers all = markers();
    u32 i = lower_bound(all.begin, marker_count, t);
    // Counting the steps ends the search after one round when no marker has the id, and skips it
    // for an empty list.
    for (u32 examined = 0; examined < marker_count; ++examined) {
        if (i == marker_count) {
            if (!looping)
                break;
            i = 0;
        }
        if (all.begin[i].id == id)
            return all.begin[i];
        ++i;
    }
    return {0.0f, 0};
}

AnimationMarker AnimationResource::nearest_marker(f32 t, bool looping) const {
    AnimationMarkers all = markers();
    if (marker_count == 0)
        return {0.0f, 0};
    const AnimationMarker* best = all.begin;
    f32 best_distance = std::fabs(best->time - t);
    for (const AnimationMarker* marker = all.begin + 1; marker != all.end; ++marker) {
        f32 distance = std::fabs(marker->time - t);
        if (distance < best_distance) {
            best = marker;
            best_distance = distance;
        }
    }
    if (looping) {
        // Distance across the seam: with length 2 and t = 1.9, a first marker at 0.1 is 0.2 away,
        // not 1.8.
        f32 first = std::fabs(all.begin->time - (t - length));
        if (first < best_distance) {
            best = all.begin;
            best_distance = first;
        }
        const AnimationMarker* last = all.end - 1;
        if (std::fabs(last->time - (length + t)) < best_distance)
            best = last;
    }
    return *best;
}

const char* AnimationResource::check(const void* data, u64 size) {
    const auto* bytes = static_cast<const u8*>(data);
    if (size < header_bytes)
        return "it is shorter than its header";
    u32 bones = clip_u32(bytes + 4);
    u32 marker_count = clip_u32(bytes + 16);
    if (!std::isfinite(clip_f32(bytes + 8)))
        return "its length is not a finite number";
    // The sums are 64-bit so that a huge marker or bone count cannot wrap past the size tests.
    u64 at = header_bytes + u64(marker_count) * sizeof(AnimationMarker);
    if (at + 2 > size)
        return "its markers run past its end";
    for (u64 marker = header_bytes; marker < at; marker += sizeof(AnimationMarker))
        if (!std::isfinite(clip_f32(bytes + marker)))
            return "a marker's time is not a finite number";
    u16 format = clip_u16(bytes + at);
    if (format != animation_initial_packed && format != animation_initial_raw)
        return "its initial keys have an unknown format";
    // A packed initial key takes 6 + 4 bytes, the value bytes of one packed position and one
    // packed rotation record; a raw one takes 12 + 16.
    at += 2 + u64(bones) * (format == animation_initial_packed ? 10 : 28);
    if (at > size)
        return "its initial keys run past its end";
    for (;;) {
        if (at + 2 > size)
            return "its key stream has no end record";
        u16 word = clip_u16(bytes + at);
        u32 kind = animation_record_kind(word);
        // Only an end record is accepted as the end, so a decoder can walk the stream without
        // knowing its size.
        if (kind == animation_record_end)
            return nullptr;
        u32 length = record_bytes(word);
        if (at + length > size)
            return "a key record runs past its end";
        const u8* record = bytes + at;
        if (kind == animation_record_position || kind == animation_record_rotation) {
            if (clip_u16(record + 2) >= bones)
                return "a key addresses a bone the clip does not have";
            if (!std::isfinite(clip_f32(record + 4)))
                return "a key's time is not a finite number";
        } else if (kind == animation_record_packed_position ||
                   kind == animation_record_packed_rotation) {
            if (packed_key_bone(word) >= bones)
                return "a key addresses a bone the clip does not have";
        } else if (kind == animation_record_event && !std::isfinite(clip_f32(record + 6))) {
            return "an event's time is not a finite number";
        }
        at += length;
    }
}

void* load_animation_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                              RenderResourceContext*, const EntryProperties*) {
    return load_checked_block(name, archive, allocator, AnimationResource::check, "Animation");
}

} // namespace korvalin
