/*
 * Keeps a two-way table between speaker positions and output channels and computes gain matrices
 * from it. A mask, whether given directly, picked from the standard layouts or translated from a
 * device, ends in set_from_mask, which fills the table and the channel count that size the
 * matrices. The matrix methods only read that state, so a layout has to be set before they produce
 * any gains. Panning weighs each speaker by its angle to the source, while the flat routing
 * follows fixed rules and folds missing speakers into present ones.
 */
#include "sound/speaker_layout.h"

#include "foundation/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Scales to length 1. The zero vector stays zero instead of dividing by zero; low_frequency relies
// on this, as its dot product with any position is 0 and it favours no direction.
Vector3 direction_of(f32 x, f32 y, f32 z) {
    f32 length = std::sqrt(x * x + y * y + z * z);
    if (length < 0.0001f)
        return {0.0f, 0.0f, 0.0f};
    return {x / length, y / length, z / length};
}

// Indexed by Speaker, so the order must match the enum.
const Vector3 speaker_directions[speaker_count] = {
    direction_of(-1, 1, 0),  direction_of(1, 1, 0),  direction_of(0, 1, 0),  direction_of(0, 0, 0),
    direction_of(-1, -1, 0), direction_of(1, -1, 0), direction_of(-1, 2, 0), direction_of(1, 2, 0),
    direction_of(0, -1, 0),  direction_of(-1, 0, 0), direction_of(1, 0, 0),  direction_of(-1, 1, 1),
    direction_of(1, 1, 1)};

// Bit s stands for speaker s: 0x33 has bits 0, 1, 4 and 5, the front and back pairs. The last mask
// names ten speakers, so set_from_mask drops its two height speakers, 11 and 12.
const u32 standard_masks[standard_layout_count] = {0x4,   0x3,   0xB,   0x7,   0x103, 0xF,
                                                   0x10B, 0x33,  0x107, 0x10F, 0x3B,  0x37,
                                                   0x3F,  0x60F, 0x13F, 0xFF,  0x63F, 0x1E3F};

// The standard layout of a device that reports only its channel count (1 to 8).
const u32 standard_for_channels[max_output_channels + 1] = {0, 0, 1, 2, 7, 11, 12, 14, 16};

// The speaker each wave-format speaker bit becomes, for bits 0 .. 16.
const u8 speaker_of_device_bit[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2, 12, 4, 8, 5};

f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

} // namespace

const u32 memory_channel_speakers[max_source_channels] = {front_left,    front_right, front_center,
                                                          low_frequency, back_left,   back_right,
                                                          side_left,     side_right};

// The output is speaker indices, not mask bits. Six channels give 0, 2, 1, 4, 5, 3, and the unused
// tail is 0, which is front_left, because short rows are zero-filled.
void stream_channel_speakers(u32 channels, u32 speakers[max_source_channels]) {
    static const u32 orders[max_source_channels][max_source_channels] = {
        {front_center},
        {front_left, front_right},
        {front_left, front_center, front_right},
        {front_left, front_right, back_left, back_right},
        {front_left, front_center, front_right, back_left, back_right},
        {front_left, front_center, front_right, back_left, back_right, low_frequency},
        {front_left, front_center, front_right, side_left, side_right, back_center, low_frequency},
        {front_left, front_center, front_right, side_left, side_right, back_left, back_right,
         low_frequency}};
    // Writes all eight entries whatever the count, so the caller's array must have room for them.
    // The range test comes before the lookup because a count of 0 would wrap the row index.
    for (u32 i = 0; i < max_source_channels; ++i)
        speakers[i] = channels >= 1 && channels <= max_source_channels ? orders[channels - 1][i]
                                                                       : u32(front_left);
}

SpeakerLayout::SpeakerLayout() {
    std::copy(speaker_directions, speaker_directions + speaker_count, directions);
    // No speaker is present until a mask says so: a zeroed table would put every speaker on
    // channel 0 of a layout that has no channels, and matrices would be written past their end.
    std::fill(output_channel, output_channel + speaker_count, -1);
    // These zeros are placeholders: entries at or beyond channel_count are not read.
    std::fill(speaker_of_channel, speaker_of_channel + max_output_channels, 0u);
}

// A present speaker's channel is the number of present speakers below it. Mask 0x33 puts speakers
// 0, 1, 4, 5 on channels 0 to 3, so output_channel[4] is 2 and speaker_of_channel[2] is 4.
void SpeakerLayout::set_from_mask(u32 mask) {
    u32 n = 0;
    for (u32 s = 0; s < speaker_count; ++s) {
        output_channel[s] = -1;
        if (!(mask & (1u << s)))
            continue;
        if (n == max_output_channels) {
            log_info("Orvella", "The output has more than %u speakers; speaker %u is left out.",
                     max_output_channels, s);
            // The loop goes on instead of stopping so that every later speaker is still reset to
            // -1 and keeps no channel from an earlier layout.
            continue;
        }
        output_channel[s] = i32(n);
        speaker_of_channel[n] = s;
        n += 1;
    }
    channel_count = n;
    // Without back or side speakers the front pair is all there is of left and right.
    bool surround = has(back_left) || has(side_left);
    // Both branches assign, so going from stereo back to surround restores the diagonal
    // directions. The test uses has, so it must follow the loop, and a side speaker that was left
    // out does not count.
    directions[front_left] = surround ? speaker_directions[front_left] : Vector3{-1, 0, 0};
    directions[front_right] = surround ? speaker_directions[front_right] : Vector3{1, 0, 0};
}

// An index out of range keeps the current layout.
void SpeakerLayout::set_from_standard(u32 index) {
    if (index < standard_layout_count)
        set_from_mask(standard_masks[index]);
}

void SpeakerLayout::set_from_device(u16 channels, u32 channel_mask) {
    if (channel_mask == 0) {
        if (channels >= 1 && channels <= max_output_channels)
            set_from_standard(standard_for_channels[channels]);
        return;
    }
    // Several device bits can lead to one speaker, and the OR counts it once: bits 4 and 14 both
    // give speaker 4. Bits from 17 up are ignored.
    u32 mask = 0;
    for (u32 bit = 0; bit < 17; ++bit) {
        if (channel_mask & (1u << bit))
            mask |= 1u << speaker_of_device_bit[bit];
    }
    set_from_mask(mask);
}

// The squares of the gains add up to level squared, so distance changes the distribution but not
// the loudness; any attenuation must already be in level. With speakers at left and right, a
// source straight ahead and directionality 1, both raw gains are 0.5, the sum is 0.5, and each
// ends at about 0.707 of level.
void SpeakerLayout::pan_point(f32 level, const Vector3& position, f32 directionality,
                              f32* gains) const {
    f32 d = std::sqrt(dot(position, position));
    f32 sum = 0.0f;
    for (u32 o = 0; o < channel_count; ++o) {
        f32 gain = 1.0f;
        // At the listener there is no direction to divide out, so every speaker keeps gain 1.
        if (d >= 0.0001f) {
            // The cosine of the angle between speaker and source. Below distance 0.5 it is drawn
            // towards 1: at 0.25 a speaker directly opposite goes from -1 to 0. At 0.5 the formula
            // returns c unchanged, so there is no jump.
            f32 c = dot(directions[speaker_of_channel[o]], position) / d;
            // Sources near the listener sound from all around.
            if (d < 0.5f)
                c = 2.0f * d * (c - 1.0f) + 1.0f;
            // Directionality 0 gives every speaker 0.5; 1 gives 1 towards the source and 0 away
            // from it. The clamp keeps larger values from turning a gain negative.
            gain = std::max(0.0f, (directionality * c + 1.0f) * 0.5f);
        }
        gains[o] = gain;
        sum += gain * gain;
    }
    // The sum is 0 without channels or when every gain is 0; the gains then stay as they are
    // instead of being divided by zero.
    if (sum > 0.0f) {
        f32 scale = level / std::sqrt(sum);
        for (u32 o = 0; o < channel_count; ++o)
            gains[o] *= scale;
    }
}

void SpeakerLayout::pan_channels(f32 level, const Vector3& position, f32 spread, f32 directionality,
                                 const u32* channel_speakers, u32 channels, f32* matrix) const {
    // A lone channel has no partner to be spread from, and an offset would only pull it towards
    // its speaker.
    if (channels < 2)
        spread = 0.0f;
    f32 gains[max_output_channels];
    for (u32 i = 0; i < channels; ++i) {
        u32 s = channel_speakers[i];
        // Uses the layout's own directions, so the front pair spreads straight sideways when there
        // are no surround speakers. An unknown speaker adds no offset.
        Vector3 from = s < speaker_count ? directions[s] : Vector3{0, 0, 0};
        Vector3 at = {position.x + spread * from.x, position.y + spread * from.y,
                      position.z + spread * from.z};
        pan_point(level, at, directionality, gains);
        for (u32 o = 0; o < channel_count; ++o)
            matrix[o * channels + i] = gains[o];
    }
}

void SpeakerLayout::flat_matrix(f32 level, f32 centre, const f32* volumes,
                                const u32* channel_speakers, u32 channels, f32* matrix) const {
    // Needed because route adds to entries instead of setting them.
    std::fill(matrix, matrix + channel_count * channels, 0.0f);
    // Routes gain from source channel i to a speaker. The routing rules name the front pair
    // whether or not the layout has it: a layout with only a centre takes their share there, at
    // half level each, instead of losing it.
    auto route = [&](u32 speaker, u32 i, f32 gain) {
        // The sum matters when two shares meet: a low-frequency channel on a centre-only layout is
        // sent to both fronts at 0.5, each arrives at the centre as 0.25, and together they make
        // 0.5.
        if (has(speaker))
            matrix[u32(output_channel[speaker]) * channels + i] += gain;
        else if ((speaker == front_left || speaker == front_right) && has(front_center))
            matrix[u32(output_channel[front_center]) * channels + i] += 0.5f * gain;
    };
    f32 a = level;
    const f32* v = volumes;
    if (channels == 1) {
        // The centre gets the fraction b and every other speaker 1 - b: at 0.75, that is 0.75 and
        // 0.25 of level. Without a centre speaker b is 0, so the others get full level.
        f32 b = has(front_center) ? centre : 0.0f;
        for (u32 o = 0; o < channel_count; ++o) {
            u32 s = speaker_of_channel[o];
            matrix[o] = (s == front_center ? a * b : a * (1.0f - b)) * v[s];
        }
        return;
    }
    if (channels == 2) {
        // Front, side and back weigh 1, 0.75 and 0.5, and f divides by the sum of those present,
        // so each source channel's gains add up to level at unit volumes. With sides and backs f
        // is 1 / 2.25. The left speakers decide for both sides, and channel_speakers is not
        // consulted.
        f32 base = has(side_left) ? 1.75f : 1.0f;
        f32 f = has(back_left) ? 1.0f / (base + 0.5f) : 1.0f / base;
        route(front_left, 0, a * v[front_left] * f);
        route(front_right, 1, a * v[front_right] * f);
        if (has(side_left))
            route(side_left, 0, 0.75f * a * v[side_left] * f);
        if (has(side_right))
            route(side_right, 1, 0.75f * a * v[side_right] * f);
        if (has(back_left))
            route(back_left, 0, 0.5f * a * v[back_left] * f);
        if (has(back_right))
            route(back_right, 1, 0.5f * a * v[back_right] * f);
        return;
    }
    for (u32 i = 0; i < channels; ++i) {
        u32 s = channel_speakers[i];
        switch (s) {
        case front_left:
        case front_right:
            route(s, i, a * v[s]);
            break;
        case front_center:
        case low_frequency:
            if (has(s)) {
                route(s, i, a * v[s]);
            } else {
                // A missing centre or low-frequency speaker is shared by the front pair, using the
                // front speakers' volumes.
                route(front_left, i, 0.5f * a * v[front_left]);
                route(front_right, i, 0.5f * a * v[front_right]);
            }
            break;
        case back_right:
        case front_right_of_center:
        case side_right:
        case right_height:
            // A missing right-hand speaker falls back to front_right at full level with
            // front_right's volume; route may then pass it on to the centre at half.
            route(has(s) ? s : u32(front_right), i, a * v[has(s) ? s : u32(front_right)]);
            break;
        case back_center:
            if (has(back_center)) {
                route(back_center, i, a * v[back_center]);
            } else if (!has(back_left)) {
                // Without a back pair the rear centre goes to the fronts, even if the layout has
                // side speakers.
                route(front_left, i, 0.5f * a * v[front_left]);
                route(front_right, i, 0.5f * a * v[front_right]);
            } else {
                route(back_left, i, 0.5f * a * v[back_left]);
                route(back_right, i, 0.5f * a * v[back_right]);
            }
            break;
        case back_left:
        case front_left_of_center:
        case side_left:
        case left_height:
            route(has(s) ? s : u32(front_left), i, a * v[has(s) ? s : u32(front_left)]);
            break;
        default:
            break; // speakers above 12 have no place
        }
    }
}

} // namespace korvalin
