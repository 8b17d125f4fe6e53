// What the data writer makes of sound descriptions; the engine's reading of the same bytes is
// tested with the sound system.
#include "tests/support/temp_directory.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/orvella_master.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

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
            orvella_master(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

TEST(SoundData, SwitchConditionsHoldTheirParametersOperatorsAndValues) {
    std::string master = orvella_master("bus a\ncurve c 0:1\nsound s sound=x bus=a curve=c\n"
                                        "switch pick case=s:speed>=2.5,kind=='grass'|x!=0 "
                                        "default=s\n");
    uint32_t nodes = word_at(master, 12);
    uint32_t node = nodes + word_at(master, nodes + 8); // the switch, node 1
    ASSERT_EQ(word_at(master, node), 3u);
    ASSERT_EQ(word_at(master, node + 8), 2u);
    EXPECT_EQ(word_at(master, node + 24), 0xFFFFFFFFu) << "the default case";
    size_t area = node + 12 + 16;
    uint32_t set = area + word_at(master, node + 16);
    ASSERT_EQ(word_at(master, set), 2u) << "groups";
    uint32_t first = area + word_at(master, set + 4);
    ASSERT_EQ(word_at(master, first), 2u) << "conditions";
    EXPECT_EQ(word_at(master, first + 4), id32_of("speed"));
    EXPECT_EQ(word_at(master, first + 8), 5u) << ">=";
    float value;
    std::memcpy(&value, master.data() + first + 16, 4);
    EXPECT_EQ(value, 2.5f);
    EXPECT_EQ(word_at(master, first + 20 + 12), id32_of("grass")) << "a name's bits";
    uint32_t second = area + word_at(master, set + 8);
    EXPECT_EQ(word_at(master, second + 8), 1u) << "!=";
}

TEST(SoundData, BanksHoldTonesAndWaveFilesInMemoryOrStreamed) {
    test::TempDirectory directory;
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
    EXPECT_EQ(word_at(bank.data, record + 4), 48000u); // 24000 frames of 2 bytes
    EXPECT_EQ(word_at(bank.data, record + 8), 24000u);
    EXPECT_EQ(word_at(bank.data, record + 48), 0x10001u) << "PCM, 1 channel";
    EXPECT_EQ(word_at(bank.data, record + 52), 48000u);

    // The streamed sound keeps its audio in the companion, at the entry's offset and size.
    uint32_t music = word_at(bank.data, 32 + 8);
    EXPECT_EQ(word_at(bank.data, 32 + 16), 0u);
    EXPECT_EQ(word_at(bank.data, 32 + 20), stereo.samples.size());
    EXPECT_EQ(word_at(bank.data, music + 4), 0u);
    EXPECT_EQ(word_at(bank.data, music + 8), stereo.frames());
    EXPECT_EQ(bank.stream, stereo.samples);
    EXPECT_EQ(music % 4, 0u);
}

TEST(SoundData, WaveFilesRoundTripAndOnlyIntegerPcmIsRead) {
    Pcm original = tone(440.0f, 0.02f, 8000, 3);
    Pcm read = read_wave_file(wave_file(original));
    EXPECT_EQ(read.channels, 3u);
    EXPECT_EQ(read.rate, 8000u);
    EXPECT_EQ(read.samples, original.samples);

    std::string floats = wave_file(original);
    floats[20] = 3; // IEEE float
    EXPECT_THROW(read_wave_file(floats), std::invalid_argument);
    std::string cut = wave_file(original);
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
    EXPECT_EQ(bank.stream.size(), 441u * 2);
    EXPECT_THROW(parse_description("package p\nresource orvella_bank b\nvariant\n"
                                   "stream orvella_bank sounds.bank\n",
                                   directory.path()),
                 std::invalid_argument);
}

} // namespace
} // namespace korvalin::data_writer
