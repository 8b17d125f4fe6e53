/*
 * Builds two kinds of sound data: a sound record from the bytes of an audio file, tagged with a
 * group id, and a block of 13 numeric settings from lines of name and number. The two functions
 * share no state.
 */
#include "tools/data_writer/sound_resources.h"

#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/put_bytes.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace korvalin::data_writer {

std::string wav_resource(const std::string& file_bytes, const std::string& group) {
    // Ogg data is recognised by its four-byte signature; anything else, an empty string included,
    // goes to the wave reader.
    std::string record = file_bytes.compare(0, 4, "OggS") == 0
                             ? vorbis_sound_record(file_bytes, file_bytes.size())
                             : sound_record(read_wave_file(file_bytes), true);
    uint32_t group_id = group.empty() ? 0 : id32_of(group);
    // Both kinds of record are patched at bytes 12 to 15, so their layouts must agree on that
    // place; 0 is written when no group is given.
    std::memcpy(&record[12], &group_id, sizeof group_id);
    return record;
}

std::string sound_environment(const std::string& text) {
    struct Field {
        const char* name;
        float value;
        bool integer;
    };
    // The order here is the output order, and these values stand for fields the text leaves out,
    // so even empty text yields a full block.
    Field fields[] = {{"wet_dry_mix", 100, false},  {"room", -1000, true},
                      {"room_hf", -100, true},      {"room_rolloff_factor", 0, false},
                      {"decay_time", 1.49f, false}, {"decay_hf_ratio", 0.83f, false},
                      {"reflections", -2602, true}, {"reflections_delay", 0.007f, false},
                      {"reverb", 200, true},        {"reverb_delay", 0.011f, false},
                      {"diffusion", 100, false},    {"density", 100, false},
                      {"hf_reference", 5000, false}};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        float value;
        if (!(words >> name) || name[0] == '#')
            continue;
        if (!(words >> value))
            throw std::invalid_argument("sound_environment: '" + name + "' takes a number");
        bool known = false;
        for (Field& field : fields) {
            if (name == field.name) {
                // A repeated name overwrites the earlier value, so the last line wins.
                field.value = value;
                known = true;
            }
        }
        if (!known)
            throw std::invalid_argument("sound_environment: no field '" + name + "'");
    }
    std::string out;
    for (const Field& field : fields) {
        // Numbers are parsed as float, and integer fields drop the fraction: -1000.5 is written as
        // -1000.
        if (field.integer)
            put(out, int32_t(field.value));
        else
            put_f32(out, field.value);
    }
    return out;
}

} // namespace korvalin::data_writer
