// What the data writer makes of sound descriptions; the engine's reading of the same bytes is
// tested with the sound system.
#include "tests/support/temp_directory.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/orvella_master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {
namespace {

// Copies four bytes out instead of casting a pointer, so an offset that is not a multiple of four
// still reads correctly. The result is in the host's byte order. There is no bounds check: at + 4
// must not pass the end of bytes, which is why counts are asserted before the offsets that depend
// on them are followed.
uint32_t word_at(const std::string& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

TEST(SoundData, MasterTextErrorsNameTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"bus a\nmixer b\n", "line 2: unknown statement 'mixer'"},
        {"bus a\ncurve c\n", "line 2: a curve needs at least one key"},
        {"bus a volume=loud\n", "line 1: 'loud' is not a number"},
        {"bus a colour=red\n", "line 1: unknown option 'colour'"},
        {"bus a\nbus a\n", "line 2: bus 'a' is defined twice"},
        {"bus a\ncurve c 0:1\nsound s sound=x bus=b curve=c\n", "line 3: unknown bus 'b'"},
        {"random r a:1\n", "line 1: unknown node 'a'"},
        {"action play x\n", "line 1: an action needs an event before it"},
        {"event e\naction hum x\n", "line 2: unknown action 'hum'"},
        {"switch s case=a:speed~2\n", "line 1: 'speed~2' is not PARAMETER OPERATOR VALUE"},
        {"binding b parameter=p target=colour keys=0:0\n",
         "line 1: target must be volume, volume_percent or pitch"},
        {"event e\nevent e\n", "two names with the same id"},
    };
    for (const Case& c : cases) {
        try {
            // Reaching the line after this call means the text was accepted. An exception of
            // another type is not caught below and fails the test too.
            orvella_master(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

// Follows offsets through the compiled bytes by hand. A comma joins conditions into a group and a
// bar starts another group, so this case has two groups: speed with kind, then x alone.
TEST(SoundData, SwitchConditionsHoldTheirParametersOperatorsAndValues) {
    std::string master = orvella_master("bus a\ncurve c 0:1\nsound s sound=x bus=a curve=c\n"
                                        "switch pick case=s:speed>=2.5,kind=='grass'|x!=0 "
                                        "default=s\n");
    // Word 12 of the master locates the node table. The offsets stored in the table count from the
    // table's own start, so nodes is added again to reach a node.
    uint32_t nodes = word_at(master, 12);
    uint32_t node = nodes + word_at(master, nodes + 8); // the switch, node 1
    ASSERT_EQ(word_at(master, node), 3u);
    // Two cases: the conditional one and the default. Each takes 8 bytes after the node's first
    // 12, with its condition offset in the second word: node + 16 for the first case and node + 24
    // for the default, where all bits set mean no conditions.
    ASSERT_EQ(word_at(master, node + 8), 2u);
    EXPECT_EQ(word_at(master, node + 24), 0xFFFFFFFFu) << "the default case";
    // Skips the 12 leading bytes and two 8-byte cases. Condition offsets count from here, so this
    // sum changes with the number of cases in the text.
    size_t area = node + 12 + 16;
    uint32_t set = area + word_at(master, node + 16);
    ASSERT_EQ(word_at(master, set), 2u) << "groups";
    uint32_t first = area + word_at(master, set + 4);
    ASSERT_EQ(word_at(master, first), 2u) << "conditions";
    EXPECT_EQ(word_at(master, first + 4), id32_of("speed"));
    EXPECT_EQ(word_at(master, first + 8), 5u) << ">=";
    float value;
    // The value is stored as the float's bits, so it is copied into a float rather than converted
    // from an integer.
    std::memcpy(&value, master.data() + first + 16, 4);
    EXPECT_EQ(value, 2.5f);
    // Conditions are 16 bytes each and start after the group's count word. The second one
    // therefore begins at first + 20, with its value 12 bytes further on, at first + 32.
    EXPECT_EQ(word_at(master, first + 20 + 12), id32_of("grass")) << "a name's bits";
    uint32_t second = area + word_at(master, set + 8);
    EXPECT_EQ(word_at(master, second + 8), 1u) << "!=";
}

// One sound is kept in memory and one streamed, so both ways of placing audio are checked in the
// same bank. Entries start at byte 8 and are 24 bytes each, which puts the second at byte 32.
TEST(SoundData, BanksHoldTonesAndWaveFilesInMemoryOrStreamed) {
    test::TempDirectory directory;
    // 0.01 s at 22050 Hz is 220.5 frames, not a whole number, so the checks below take the count
    // from frames() instead of a written figure.
    Pcm stereo = tone(1000.0f, 0.01f, 22050, 2, 1.0f);
    stereo.bits = 16;
    test::write_whole_file(directory / "stereo.wav", wave_file(stereo));
    BankBytes bank = orvella_bank("# two sounds\n"
                                  "sound beep tone 440 0.5 rate=48000 volume=0.25\n"
                                  "sound music wav stereo.wav stream\n",
                                  directory.path());
    ASSERT_EQ(word_at(bank.data, 0), 2u);
    // The tone's record follows the entries, its audio right after the record's 68 bytes.
    EXPECT_EQ(word_at(bank.data, 8), uint32_t(id_of("beep")));
    uint32_t record = word_at(bank.data, 8 + 8);
    EXPECT_EQ(record, 8u + 2 * 24);
    EXPECT_EQ(word_at(bank.data, 8 + 20), 0u) << "held in memory";
    EXPECT_EQ(word_at(bank.data, record), 68u);
    // Half a second at 48000 Hz is 24000 frames; one 16-bit channel makes that 48000 bytes. The
    // match with the rate two checks below is a coincidence of this length.
    EXPECT_EQ(word_at(bank.data, record + 4), 48000u); // 24000 frames of 2 bytes
    EXPECT_EQ(word_at(bank.data, record + 8), 24000u);
    EXPECT_EQ(word_at(bank.data, record + 48), 0x10001u) << "PCM, 1 channel";
    EXPECT_EQ(word_at(bank.data, record + 52), 48000u);

    // The streamed sound keeps its audio in the companion, at the entry's offset and size.
    uint32_t music = word_at(bank.data, 32 + 8);
    // The offset is 0 because this is the only streamed sound, so its audio opens the companion.
    EXPECT_EQ(word_at(bank.data, 32 + 16), 0u);
    EXPECT_EQ(word_at(bank.data, 32 + 20), stereo.samples.size());
    // No bytes are held in memory for a streamed sound, yet its record still states the frame
    // count.
    EXPECT_EQ(word_at(bank.data, music + 4), 0u);
    EXPECT_EQ(word_at(bank.data, music + 8), stereo.frames());
    // Equality shows that the companion holds only the samples: neither the wave file's header nor
    // the tone's audio is in it.
    EXPECT_EQ(bank.stream, stereo.samples);
    EXPECT_EQ(music % 4, 0u);
}

// Reads the bytes as 16-bit samples in the host's order. Channels stay interleaved, so a stereo
// result has two elements per frame, and an odd last byte would be dropped.
std::vector<int16_t> samples_of(const Pcm& pcm) {
    std::vector<int16_t> samples(pcm.samples.size() / 2);
    std::memcpy(samples.data(), pcm.samples.data(), samples.size() * 2);
    return samples;
}

// Summed size of the steps between neighbouring samples over the summed size of the samples:
// about 1.4 for white noise, small when the high frequencies are gone.
double roughness(const std::vector<int16_t>& samples) {
    double steps = 0, sizes = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        // Both operands are promoted to int before the subtraction, so a step from -32768 to 32767
        // does not overflow.
        steps += std::abs(samples[i] - samples[i - 1]);
        sizes += std::abs(samples[i]);
    }
    // Silence or fewer than two samples gives 0 / 0, which is NaN. Comparisons with NaN are false,
    // so the checks that use this would fail rather than pass by accident.
    return steps / sizes;
}

// A bank compiles to the same bytes every time (the sample's recorded sound depends on it), so
// the generator's first samples are pinned; the loudest sample is the volume, and the low-pass
// takes the high frequencies out.
TEST(SoundData, NoiseIsTheSameForItsSeedPeaksAtItsVolumeAndIsLowPassed) {
    std::string line = "sound hiss noise 0.05 rate=8000 volume=0.25 lowpass=300 seed=7 fade=0\n";
    BankBytes bank = orvella_bank(line);
    EXPECT_EQ(bank.data, orvella_bank(line).data);
    Pcm pcm = noise(0.05f, 8000, 1, 0.25f, 300.0f, 7, 0.0f);
    // With a single sound the audio begins at byte 100: 8 bytes before the entries, one 24-byte
    // entry and the 68-byte record.
    EXPECT_EQ(bank.data.substr(8 + 24 + 68, pcm.samples.size()), pcm.samples);
    // Only the seed differs from the call above, so a difference in the samples can come from
    // nothing else.
    EXPECT_NE(noise(0.05f, 8000, 1, 0.25f, 300.0f, 8, 0.0f).samples, pcm.samples);
    std::vector<int16_t> white = samples_of(noise(0.05f, 8000, 1, 0.5f, 0.0f, 1, 0.0f));
    EXPECT_EQ(std::vector<int16_t>(white.begin(), white.begin() + 4),
              (std::vector<int16_t>{-16313, 4821, -11673, 3696}));

    std::vector<int16_t> hiss = samples_of(pcm);
    // 0.05 s at 8000 Hz on one channel.
    ASSERT_EQ(hiss.size(), 400u);
    auto loudest = [](const std::vector<int16_t>& samples) {
        int peak = 0;
        for (int16_t sample : samples)
            peak = std::max(peak, std::abs(int(sample)));
        // The samples were widened to int first, since the magnitude of -32768 does not fit in 16
        // bits.
        return peak;
    };
    // Within a step: the scale that makes the loudest the volume rounds either way.
    EXPECT_NEAR(loudest(hiss), 8192, 1) << "0.25 of full scale";
    EXPECT_NEAR(loudest(white), 16384, 1);
    EXPECT_GT(roughness(white), 1.0);
    EXPECT_LT(roughness(hiss), 0.5);
    // Faded, both ends start and end near silence and the middle keeps its loudness.
    std::vector<int16_t> faded = samples_of(noise(0.05f, 8000, 2, 0.25f, 300.0f, 7, 0.01f));
    // 400 frames of two interleaved samples, so frame n starts at element 2n.
    ASSERT_EQ(faded.size(), 800u) << "two channels";
    EXPECT_EQ(faded[0], faded[1]);
    EXPECT_LT(std::abs(faded[0]), 100);
    EXPECT_LT(std::abs(faded.back()), 100);
    // Element 400 is the first channel of frame 200. A 0.01 s fade covers 80 frames at each end,
    // so the middle is untouched and must equal the unfaded mono sample exactly.
    EXPECT_EQ(faded[400], hiss[200]);
}

TEST(SoundData, NoiseArgumentsOutsideTheirRangesAreRefusedNamingTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Several cases sit right at a limit: a low-pass of 4000 is half the 8000 Hz rate and already
    // refused, a volume of 0 is refused, and 4294967296 is one more than a 32-bit seed can hold.
    const Case cases[] = {
        {"sound a noise\n", "line 1: noise takes its length"},
        {"sound a noise 1 2\n", "line 1: noise takes its length"},
        {"sound a noise long\n", "line 1: 'long' is not a number"},
        {"sound a noise 0\n", "line 1: noise lasts more than 0 and at most 600 seconds"},
        {"sound a noise 1 rate=10\n", "line 1: noise has a rate of 1000 to 200000 Hz"},
        {"sound a noise 1 channels=9\n", "line 1: noise has 1 to 8 channels"},
        {"sound a noise 1 volume=1.5\n", "line 1: noise has a volume above 0 and at most 1"},
        {"sound a noise 1 volume=0\n", "line 1: noise has a volume above 0 and at most 1"},
        {"sound a noise 1 rate=8000 lowpass=4000\n", "line 1: noise's low-pass lies from 0"},
        {"sound a noise 1 lowpass=-5\n", "line 1: noise's low-pass lies from 0"},
        {"sound a noise 1 seed=-1\n", "line 1: '-1' is not a whole number up to 4294967295"},
        {"sound a noise 1 seed=4294967296\n", "is not a whole number up to 4294967295"},
        {"sound a noise 1 fade=-1\n", "line 1: noise fades over 0 seconds or more"},
        {"sound a noise 1 pitch=2\n", "line 1: unknown option 'pitch'"},
        {"sound a hiss 1\n", "line 1: a sound is a tone, noise, a wav or an ogg file, not 'hiss'"},
    };
    for (const Case& c : cases) {
        try {
            orvella_bank(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

// The round trip must keep channels, rate and samples. The refusals each alter one aspect of a
// file that otherwise reads, apart from the last, which stops after four bytes.
TEST(SoundData, WaveFilesRoundTripAndOnlyIntegerPcmIsRead) {
    Pcm original = tone(440.0f, 0.02f, 8000, 3);
    Pcm read = read_wave_file(wave_file(original));
    EXPECT_EQ(read.channels, 3u);
    EXPECT_EQ(read.rate, 8000u);
    EXPECT_EQ(read.samples, original.samples);

    std::string floats = wave_file(original);
    // Byte 20 is the low byte of the format tag: 12 bytes of RIFF header and 8 of chunk header
    // come before it.
    floats[20] = 3; // IEEE float
    EXPECT_THROW(read_wave_file(floats), std::invalid_argument);
    std::string cut = wave_file(original);
    // The header still declares the full length, so the data ends ten bytes before it should.
    cut.resize(cut.size() - 10);
    EXPECT_THROW(read_wave_file(cut), std::invalid_argument);
    EXPECT_THROW(read_wave_file("RIFF"), std::invalid_argument);
}

TEST(SoundData, DescriptionsCompileSoundSourcesWithTheirStreams) {
    test::TempDirectory directory;
    test::write_whole_file(directory / "master.orvella", "bus master\n");
    test::write_whole_file(directory / "sounds.bank", "sound a tone 440 0.01 stream\n");
    Package package = parse_description("package sound\n"
                                        "resource orvella_master music orvella_master "
                                        "master.orvella\n"
                                        "resource orvella_bank sounds orvella_bank sounds.bank\n",
                                        directory.path());
    ASSERT_EQ(package.base.resources.size(), 2u);
    EXPECT_EQ(package.base.resources[0].variants[0].data, orvella_master("bus master\n"));
    const Variant& bank = package.base.resources[1].variants[0];
    EXPECT_EQ(bank.data, orvella_bank("sound a tone 440 0.01 stream\n").data);
    // 0.01 s gives 441 frames of 2 bytes, so a tone with no rate option is made at 44100 Hz on one
    // channel.
    EXPECT_EQ(bank.stream.size(), 441u * 2);
    // Here the bank source is named on a variant's stream line, which is refused. Above, one
    // resource line yields both the data and its stream.
    EXPECT_THROW(parse_description("package p\nresource orvella_bank b\nvariant\n"
                                   "stream orvella_bank sounds.bank\n",
                                   directory.path()),
                 std::invalid_argument);
}

} // namespace
} // namespace korvalin::data_writer
