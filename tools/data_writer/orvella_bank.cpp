#include "tools/data_writer/orvella_bank.h"

#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

constexpr uint32_t record_header = 68;

struct Sound {
    uint64_t id;
    Pcm pcm;
    bool streamed;
};

Sound parse_sound(Statement& s, const std::filesystem::path& base) {
    if (s.keyword != "sound" || s.name.empty())
        throw std::invalid_argument("expected 'sound NAME tone|wav ...'");
    bool streamed = s.flag("stream");
    if (s.words.empty())
        throw std::invalid_argument("a sound is a tone or a wav file");
    Sound sound{id_of(s.name), {}, streamed};
    if (s.words[0] == "tone") {
        s.allow({"rate", "channels", "volume"});
        if (s.words.size() != 3)
            throw std::invalid_argument("a tone takes its frequency and length");
        float channels = s.number("channels", 1);
        if (channels < 1 || channels > 8)
            throw std::invalid_argument("a tone has 1 to 8 channels");
        sound.pcm =
            tone(parse_number(s.words[1]), parse_number(s.words[2]),
                 uint32_t(s.number("rate", 44100)), uint16_t(channels), s.number("volume", 0.5f));
    } else if (s.words[0] == "wav") {
        s.allow({});
        if (s.words.size() != 2)
            throw std::invalid_argument("wav takes one path");
        std::filesystem::path path(s.words[1]);
        sound.pcm = read_wave_file(read_file((path.is_absolute() ? path : base / path).string()));
    } else {
        throw std::invalid_argument("a sound is a tone or a wav file, not '" + s.words[0] + "'");
    }
    return sound;
}

} // namespace

std::string sound_record(const Pcm& pcm, bool in_memory) {
    std::string record;
    put(record, record_header);
    put(record, uint32_t(in_memory ? pcm.samples.size() : 0));
    put(record, pcm.frames());
    put(record, uint32_t(0));
    record.append(32, '\0');
    uint16_t block = uint16_t(pcm.channels * (pcm.bits / 8));
    put(record, format_pcm_tag);
    put(record, pcm.channels);
    put(record, pcm.rate);
    put(record, uint32_t(pcm.rate * block));
    put(record, block);
    put(record, pcm.bits);
    put(record, uint16_t(0));
    record.append(2, '\0');
    if (in_memory)
        record += pcm.samples;
    record.append((4 - record.size() % 4) % 4, '\0');
    return record;
}

BankBytes orvella_bank(const std::string& text, const std::string& base_directory) {
    std::vector<Sound> sounds;
    for_each_statement(text, [&](Statement& statement, int) {
        sounds.push_back(parse_sound(statement, base_directory));
    });
    BankBytes bank;
    put(bank.data, uint32_t(sounds.size()));
    put(bank.data, uint32_t(0));
    std::string records;
    uint32_t records_at = 8 + 24 * uint32_t(sounds.size());
    for (const Sound& sound : sounds) {
        put(bank.data, sound.id);
        put(bank.data, uint32_t(records_at + records.size()));
        put(bank.data, uint32_t(0));
        put(bank.data, uint32_t(sound.streamed ? bank.stream.size() : 0));
        put(bank.data, uint32_t(sound.streamed ? sound.pcm.samples.size() : 0));
        records += sound_record(sound.pcm, !sound.streamed);
        if (sound.streamed)
            bank.stream += sound.pcm.samples;
    }
    bank.data += records;
    return bank;
}

} // namespace korvalin::data_writer
