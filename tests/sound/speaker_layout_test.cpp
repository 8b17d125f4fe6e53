/*
 * Checks how a SpeakerLayout turns a speaker mask or a device's channel count into output
 * channels, and how it then fills gain tables for them. Tests build their own layouts, mostly
 * through layout_of, so they share no state and can run in any order. The panning tests place a
 * source at a point and compare gains; the flat tests name a speaker for each source channel
 * instead. Matrices hold one row per output channel and one column per source channel.
 */
#include "sound/speaker_layout.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvalin {
namespace {

// Rebuilds the mask from has(), so a test compares what the layout holds and not the mask that
// went in: 0x1E3F goes in below and 0x63F comes back.
u32 mask_of(const SpeakerLayout& layout) {
    u32 mask = 0;
    for (u32 s = 0; s < speaker_count; ++s)
        mask |= layout.has(s) ? 1u << s : 0u;
    return mask;
}

SpeakerLayout layout_of(u32 mask) {
    SpeakerLayout layout;
    layout.set_from_mask(mask);
    return layout;
}

// Bits 0 to 3, 9 and 10 are set, so the side speakers take channels 4 and 5: a gap in the mask
// uses up no channel. The two tables must be inverses of each other, with -1 for a speaker the
// layout lacks.
TEST(SpeakerLayout, ChannelsFollowTheSpeakersInAscendingOrder) {
    SpeakerLayout layout = layout_of(0x60F); // 5.1 with side speakers
    ASSERT_EQ(layout.channel_count, 6u);
    const u32 speakers[] = {front_left,    front_right, front_center,
                            low_frequency, side_left,   side_right};
    for (u32 o = 0; o < 6; ++o) {
        EXPECT_EQ(layout.speaker_of_channel[o], speakers[o]);
        EXPECT_EQ(layout.output_channel[speakers[o]], i32(o));
    }
    EXPECT_EQ(layout.output_channel[back_left], -1);
}

TEST(SpeakerLayout, ALayoutNeverSetHasNoSpeakersAndItsMatricesNoEntries) {
    SpeakerLayout layout;
    EXPECT_EQ(layout.channel_count, 0u);
    EXPECT_EQ(mask_of(layout), 0u);
    // A device whose mask names none of our speakers leaves it so too.
    layout.set_from_device(2, 1u << 20);
    EXPECT_EQ(mask_of(layout), 0u);
    const f32 volumes[speaker_count] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (u32 channels : {1u, 2u, 3u}) {
        f32 matrix[8];
        // No output channels means a matrix of zero entries, so flat_matrix must leave the buffer
        // alone. No gain here could be -7, which makes a stray write visible.
        std::fill(matrix, matrix + 8, -7.0f);
        layout.flat_matrix(1.0f, 0.5f, volumes, memory_channel_speakers, channels, matrix);
        for (f32 entry : matrix)
            EXPECT_EQ(entry, -7.0f) << channels << " channels";
    }
}

TEST(SpeakerLayout, DevicesWithoutAMaskTakeTheStandardLayoutOfTheirChannelCount) {
    struct Case {
        u16 channels;
        u32 mask;
    };
    // Three channels are 0xB, the front pair plus low frequency and no centre; five are 0x37, with
    // a centre but no low frequency. Seven add bit 8 to the 0x3F of six.
    const Case cases[] = {{1, 0x4},  {2, 0x3},  {3, 0xB},   {4, 0x33},
                          {5, 0x37}, {6, 0x3F}, {7, 0x13F}, {8, 0x63F}};
    for (const Case& c : cases) {
        SpeakerLayout layout;
        layout.set_from_device(c.channels, 0);
        EXPECT_EQ(mask_of(layout), c.mask) << c.channels << " channels";
        EXPECT_EQ(layout.channel_count, c.channels);
    }
    // Without a mask, 0 and 9 channels have no standard layout, so the call must keep the earlier
    // one instead of clearing it.
    for (u16 channels : {0, 9}) {
        SpeakerLayout layout = layout_of(0x3);
        layout.set_from_device(channels, 0);
        EXPECT_EQ(mask_of(layout), 0x3u) << "left as it was";
    }
}

TEST(SpeakerLayout, DeviceBitsBecomeSpeakers) {
    // Bits 12 to 16 are the top speakers, folded onto the nearest of ours; 17 and up are dropped.
    struct Case {
        u32 device_mask;
        u32 speakers;
    };
    // The device reports 2 channels throughout while these masks give one to three speakers, so a
    // mask that is not 0 overrides the count. 0x1003 is bits 0, 1 and 12, and bit 12 lands on bit
    // 2, the centre, giving 0x7.
    const Case cases[] = {{0x3, 0x3},
                          {0x1003, 0x7},
                          {0x2000, 1u << right_height},
                          {0x4000, 1u << back_left},
                          {0x8000, 1u << back_center},
                          {0x10000, 1u << back_right},
                          {0x20003, 0x3}};
    for (const Case& c : cases) {
        SpeakerLayout layout;
        layout.set_from_device(2, c.device_mask);
        EXPECT_EQ(mask_of(layout), c.speakers) << std::hex << c.device_mask;
    }
}

// Speakers are taken from the lowest bit up: 0 to 5, then 9 and 10, fill the eight channels, so 11
// and 12 are dropped, each with its own log line.
TEST(SpeakerLayout, AWiderMaskKeepsItsFirstEightSpeakers) {
    test::LogCapture log;
    SpeakerLayout layout = layout_of(0x1E3F); // ten speakers
    EXPECT_EQ(layout.channel_count, max_output_channels);
    EXPECT_EQ(mask_of(layout), 0x63Fu);
    EXPECT_TRUE(log.contains("speaker 11 is left out"));
    EXPECT_TRUE(log.contains("speaker 12 is left out"));
}

TEST(SpeakerLayout, TheFrontPairIsHardLeftAndRightWithoutBackOrSideSpeakers) {
    f32 diagonal = std::sqrt(0.5f);
    // Centre and low frequency do not count as surround speakers, so 0x7 and 0xF keep the pair on
    // the x axis. A back pair (0x33) or side pair (0x60F) moves it to 45 degrees, about 0.7071 on
    // each axis.
    for (u32 mask : {0x3u, 0x7u, 0xFu}) {
        SpeakerLayout layout = layout_of(mask);
        EXPECT_EQ(layout.directions[front_left].x, -1.0f);
        EXPECT_EQ(layout.directions[front_left].y, 0.0f);
        EXPECT_EQ(layout.directions[front_right].x, 1.0f);
    }
    for (u32 mask : {0x33u, 0x60Fu}) {
        SpeakerLayout layout = layout_of(mask);
        EXPECT_FLOAT_EQ(layout.directions[front_left].x, -diagonal);
        EXPECT_FLOAT_EQ(layout.directions[front_left].y, diagonal);
    }
}

// pan_point writes one gain per output channel through a bare pointer, so the vector must be sized
// from channel_count first. Gains are indexed by channel, not by speaker.
std::vector<f32> pan(const SpeakerLayout& layout, f32 level, Vector3 at, f32 k) {
    std::vector<f32> gains(layout.channel_count);
    layout.pan_point(level, at, k, gains.data());
    return gains;
}

TEST(SpeakerLayout, AStereoDevicePansASourceAtTheRightFullyRight) {
    std::vector<f32> gains = pan(layout_of(0x3), 0.8f, {5, 0, 0}, 1.0f);
    EXPECT_EQ(gains[0], 0.0f);
    EXPECT_FLOAT_EQ(gains[1], 0.8f);
}

TEST(SpeakerLayout, ASourceAtTheListenerIsEvenOverEverySpeaker) {
    for (u32 mask : {0x3u, 0x3Fu, 0x63Fu}) {
        SpeakerLayout layout = layout_of(mask);
        // Each gain is level / sqrt(channels), so the squares add up to the level squared: two
        // speakers get 0.3536 each, and 0.125 + 0.125 = 0.5 * 0.5.
        for (f32 gain : pan(layout, 0.5f, {0, 0, 0}, 1.0f))
            EXPECT_FLOAT_EQ(gain, 0.5f / std::sqrt(f32(layout.channel_count)));
    }
}

TEST(SpeakerLayout, LowFrequencyHasNoDirection) {
    // Centre and low frequency only: the centre's raw gain straight ahead is (k + 1) / 2, so
    // their ratio is the low-frequency speaker's raw gain over that.
    SpeakerLayout layout = layout_of((1u << front_center) | (1u << low_frequency));
    struct Case {
        f32 distance;
        f32 k;
        f32 low_frequency_raw;
    };
    // The expected raw gain is (1 + k * fade) / 2, where fade falls from 1 at the listener to 0 at
    // distance 0.5 and stays there: 0.1 gives 0.8, 0.25 gives 0.5. The second row is thus 0.7
    // against 0.75 for the centre, a ratio of about 0.933.
    const Case cases[] = {{0.25f, 1.0f, (1.0f + 1.0f * 0.5f) / 2.0f},
                          {0.1f, 0.5f, (1.0f + 0.5f * 0.8f) / 2.0f},
                          {0.5f, 1.0f, 0.5f},
                          {4.0f, 0.5f, 0.5f}};
    for (const Case& c : cases) {
        // Channel 0 is the centre and channel 1 the low frequency, as bit 2 comes before bit 3.
        // Dividing one by the other cancels any scaling common to both.
        std::vector<f32> gains = pan(layout, 1.0f, {0, c.distance, 0}, c.k);
        EXPECT_NEAR(gains[1] / gains[0], c.low_frequency_raw / ((c.k + 1.0f) / 2.0f), 1e-5f)
            << c.distance;
    }
}

TEST(SpeakerLayout, PannedChannelsSpreadFromTheirSpeakers) {
    // A stereo voice straight ahead, spread 1: the left channel sits to the front left and is
    // louder on the left speaker; a mono voice ignores the spread.
    SpeakerLayout layout = layout_of(0x3);
    const u32 channels[] = {front_left, front_right};
    f32 matrix[4];
    layout.pan_channels(1.0f, {0, 3, 0}, 1.0f, 1.0f, channels, 2, matrix);
    // Entries are indexed [output * 2 + source], so each comparison stays within one source
    // channel and sets its own side's speaker against the other.
    EXPECT_GT(matrix[0 * 2 + 0], matrix[1 * 2 + 0]);
    EXPECT_GT(matrix[1 * 2 + 1], matrix[0 * 2 + 1]);
    f32 mono[2];
    layout.pan_channels(1.0f, {0, 3, 0}, 100.0f, 1.0f, channels, 1, mono);
    EXPECT_FLOAT_EQ(mono[0], mono[1]);
}

// All speaker volumes are 1, so the entries show routing and level alone. The -1 fill makes a
// skipped entry fail the comparison: the zeros expected below must really be written.
std::vector<f32> flat(u32 mask, f32 level, f32 centre, std::vector<u32> channel_speakers) {
    SpeakerLayout layout = layout_of(mask);
    f32 volumes[speaker_count];
    std::fill(volumes, volumes + speaker_count, 1.0f);
    std::vector<f32> matrix(layout.channel_count * channel_speakers.size(), -1.0f);
    layout.flat_matrix(level, centre, volumes, channel_speakers.data(),
                       u32(channel_speakers.size()), matrix.data());
    return matrix;
}

TEST(SpeakerLayout, FlatMonoPlaysOnEverySpeakerButTheCentre) {
    // 5.1: FL FR FC LFE BL BR.
    EXPECT_EQ(flat(0x3F, 0.5f, 0.0f, {front_center}),
              (std::vector<f32>{0.5f, 0.5f, 0.0f, 0.5f, 0.5f, 0.5f}));
    // The centre's share is taken off the others: 0.25 goes to the centre and 1 - 0.25 = 0.75 to
    // every other speaker, low frequency included.
    EXPECT_EQ(flat(0x3F, 1.0f, 0.25f, {front_center}),
              (std::vector<f32>{0.75f, 0.75f, 0.25f, 0.75f, 0.75f, 0.75f}));
    // Without a centre speaker the centre share is 0.
    EXPECT_EQ(flat(0x3, 1.0f, 1.0f, {front_center}), (std::vector<f32>{1.0f, 1.0f}));
}

TEST(SpeakerLayout, FlatStereoWithAndWithoutSideAndBackSpeakers) {
    struct Case {
        u32 mask;
        std::vector<f32> matrix; // rows: output channels; columns: left, right
    };
    // Each divisor is the sum of one source channel's weights, 1 for front, 0.5 for back and 0.75
    // for side, so every column adds up to 1. In 0x633 the back rows precede the side rows because
    // their bits are lower.
    const f32 both = 1.0f / 2.25f; // side and back
    const f32 side = 1.0f / 1.75f;
    const f32 back = 1.0f / 1.5f;
    const Case cases[] = {
        {0x3, {1, 0, 0, 1}},
        {0x33, {back, 0, 0, back, 0.5f * back, 0, 0, 0.5f * back}},
        {0x603, {side, 0, 0, side, 0.75f * side, 0, 0, 0.75f * side}},
        {0x633,
         {both, 0, 0, both, 0.5f * both, 0, 0, 0.5f * both, 0.75f * both, 0, 0, 0.75f * both}},
    };
    for (const Case& c : cases) {
        std::vector<f32> matrix = flat(c.mask, 1.0f, 0.0f, {front_left, front_right});
        ASSERT_EQ(matrix.size(), c.matrix.size());
        for (size_t i = 0; i < matrix.size(); ++i)
            EXPECT_FLOAT_EQ(matrix[i], c.matrix[i]) << std::hex << c.mask << " entry " << i;
    }
}

// Folding does not rescale: the left row adds up to 1 + 0.5 + 1 + 0.5 = 3. Nor do the front
// channels of the three-channel case feed the back speakers, unlike plain stereo on the same 0x33.
TEST(SpeakerLayout, FlatSurroundFallsBackToTheSpeakersThereAre) {
    // A 5.1 stream voice (FL FC FR BL BR LFE) on stereo: centre and low frequency split in two,
    // each back channel goes to its side's front.
    u32 speakers[max_source_channels];
    stream_channel_speakers(6, speakers);
    std::vector<f32> matrix = flat(0x3, 1.0f, 0.0f, std::vector<u32>(speakers, speakers + 6));
    EXPECT_EQ(matrix, (std::vector<f32>{1, 0.5f, 0, 1, 0, 0.5f,    // left
                                        0, 0.5f, 1, 0, 1, 0.5f})); // right
    // A back centre between back speakers.
    EXPECT_EQ(flat(0x33, 1.0f, 0.0f, {front_left, front_right, back_center}),
              (std::vector<f32>{1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0, 0, 0.5f}));
}

// There is one output row with a column each for left and right; at half level, equal signals on
// both add up to the full level.
TEST(SpeakerLayout, ALayoutWithOnlyACentreTakesTheFrontPairThereAtHalfLevel) {
    EXPECT_EQ(flat(0x4, 1.0f, 0.0f, {front_left, front_right}), (std::vector<f32>{0.5f, 0.5f}));
}

TEST(SpeakerLayout, ChannelOrders) {
    u32 speakers[max_source_channels];
    stream_channel_speakers(8, speakers);
    const u32 vorbis_7_1[] = {front_left, front_center, front_right, side_left,
                              side_right, back_left,    back_right,  low_frequency};
    EXPECT_TRUE(std::equal(speakers, speakers + 8, vorbis_7_1));
    // Index 7 held low_frequency after the eight-channel call, so finding front_left there shows
    // that nine channels overwrite the entry instead of leaving the old one.
    stream_channel_speakers(9, speakers);
    EXPECT_EQ(speakers[7], u32(front_left));
    // This table uses another order than the stream one: side_left is at index 6 here but at index
    // 3 above.
    EXPECT_EQ(memory_channel_speakers[6], u32(side_left));
}

} // namespace
} // namespace korvalin
