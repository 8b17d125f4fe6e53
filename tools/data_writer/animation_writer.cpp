/*
 * Converts a text clip into one binary stream. write_animation first reads the whole text,
 * collecting markers, finished event records and keys grouped by bone. It then writes the header
 * words, the sorted markers, one initial position and rotation for each bone, the timed records
 * and an end word. Events and later keys meet in one Record list sorted by due time, so a reader
 * can take them front to back. Later keys are packed or raw by their own flag, while the initial
 * keys share one format chosen after the text is read.
 */
#include "tools/data_writer/animation_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

struct Key {
    float time;
    float values[4];
    bool packed;
    size_t line; // statement order, which breaks ties between records due at one time
};

// A bone's two sequences, initial keys first.
struct BoneKeys {
    std::vector<Key> positions;
    std::vector<Key> rotations;
};

struct Record {
    float due;
    size_t line;
    std::string bytes;
};

float position_step() {
    // Built from its bits so that the step is one exact float, very close to 1/65534.
    uint32_t bits = 0x37800100u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Maps the range to 16 bits: -10 gives 0, 0 gives 32767 and 10 gives 65534. The negated test also
// refuses NaN, which a plain x < -10 or x > 10 check would let through.
uint16_t pack_position_component(float x) {
    if (!(x >= -10.0f && x <= 10.0f))
        throw std::invalid_argument("a packed position component outside [-10, 10]");
    long q = std::lround((double(x) + 10.0) / (20.0 * double(position_step())));
    return uint16_t(std::clamp(q, 0L, 65535L));
}

// Bits 0-1 hold the index of the largest component; three 10-bit fields from bit 2 hold the
// others, starting with the one after it and wrapping round. The largest can be left out because
// the unit length gives it back. The identity packs to 0x80200803: index 3 and three fields of
// 512.
uint32_t pack_rotation(const float* q) {
    double length = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] +
                              double(q[3]) * q[3]);
    if (length < 1e-6)
        throw std::invalid_argument("a packed rotation of length 0");
    double unit[4];
    uint32_t largest = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        unit[c] = q[c] / length;
        if (std::fabs(unit[c]) > std::fabs(unit[largest]))
            largest = c;
    }
    // Negating all four components keeps the same rotation, so the omitted one is made positive
    // and its sign need not be stored.
    double sign = unit[largest] < 0 ? -1.0 : 1.0;
    uint32_t packed = largest;
    for (uint32_t k = 1; k < 4; ++k) {
        // The smaller components of a unit quaternion lie within about 0.7071 of 0, so fields run
        // from 29 to 995.
        long field = std::lround((sign * unit[(largest + k) & 3] + 0.75) * 2048.0 / 3.0);
        packed |= uint32_t(std::clamp(field, 0L, 1023L)) << (2 + 10 * (k - 1));
    }
    return packed;
}

// Rounds first and checks after, so -0.0004 is accepted as 0. The limit is 20 bits because
// key_record puts 4 bits in its first word and 16 in its second.
uint32_t milliseconds(float time) {
    long ms = std::lround(double(time) * 1000.0);
    if (ms < 0 || ms >= (1L << 20))
        throw std::invalid_argument("a packed key's time outside [0, 1048.575] seconds");
    return uint32_t(ms);
}

// The time the decoder reads back from the key's record.
float decoded_time(const Key& key) {
    // Rounding can change the order of records: a packed 1.0004 reads back as 1.0, so due times
    // are taken from that value and not the written one.
    return key.packed ? float(milliseconds(key.time)) * 0.001f : key.time;
}

std::string key_record(uint32_t bone, const Key& key, bool rotation) {
    std::string out;
    if (key.packed) {
        if (bone >= 1024)
            throw std::invalid_argument("a packed key addresses bone " + std::to_string(bone) +
                                        ", above 1023");
        uint32_t ms = milliseconds(key.time);
        // Bit 15 marks a packed record and bit 14 a rotation; then come 10 bits of bone and the
        // top 4 of the time. A rotation of bone 5 at 70 seconds has ms 70000 = 0x11170, giving the
        // words 0xC051 and 0x1170.
        put(out, uint16_t((rotation ? 0xC000u : 0x8000u) | (bone << 4) | (ms >> 16)));
        put(out, uint16_t(ms & 0xFFFFu));
        if (rotation) {
            put(out, pack_rotation(key.values));
        } else {
            for (uint32_t c = 0; c < 3; ++c)
                put(out, pack_position_component(key.values[c]));
        }
        return out;
    }
    if (bone > 0xFFFFu)
        throw std::invalid_argument("a key addresses bone " + std::to_string(bone));
    put(out, uint16_t(rotation ? 5 : 4));
    put(out, uint16_t(bone));
    put_f32(out, key.time);
    for (uint32_t c = 0; c < (rotation ? 4u : 3u); ++c)
        put_f32(out, key.values[c]);
    return out;
}

bool packed_word(const std::string& word) {
    if (word == "packed")
        return true;
    if (word == "raw")
        return false;
    throw std::invalid_argument("'" + word + "' is neither packed nor raw");
}

// The records of one sequence after its initial key, each due when the decoder needs it.
void sequence_records(uint32_t bone, const std::vector<Key>& keys, bool rotation,
                      std::vector<Record>& out) {
    // Key 0 is skipped, as write_animation puts it in the initial block. With keys at 0, 0.5, 1
    // and 1.5, the last is due at 0.5.
    for (size_t j = 1; j < keys.size(); ++j)
        out.push_back({j <= 2 ? 0.0f : decoded_time(keys[j - 2]), keys[j].line,
                       key_record(bone, keys[j], rotation)});
}

} // namespace

std::string write_animation(const std::string& text) {
    float length = 0.0f;
    int64_t bone_count = -1;
    bool packed_keys = true;
    int initial = -1; // -1: as the keys
    std::vector<std::pair<float, uint32_t>> markers;
    std::vector<Record> events;
    std::map<uint32_t, BoneKeys> bones;
    size_t line = 0;
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        ++line;
        auto expect = [&](size_t least, size_t most) {
            if (words.size() < least || words.size() > most)
                throw std::invalid_argument(keyword + " takes " + std::to_string(least) +
                                            (least == most ? "" : " to " + std::to_string(most)) +
                                            " words");
        };
        if (keyword == "length") {
            expect(1, 1);
            length = number(words[0]);
        } else if (keyword == "bones") {
            expect(1, 1);
            bone_count = int64_t(whole(words[0], 0xFFFFu + 1));
        } else if (keyword == "keys") {
            expect(1, 1);
            // Takes effect for the keys below this statement, so one clip can mix both formats.
            packed_keys = packed_word(words[0]);
        } else if (keyword == "initial") {
            expect(1, 1);
            initial = packed_word(words[0]) ? 1 : 0;
        } else if (keyword == "marker") {
            expect(2, 2);
            markers.emplace_back(number(words[0]), id32_of(words[1]));
        } else if (keyword == "event") {
            expect(2, 2);
            float time = number(words[0]);
            std::string record;
            put(record, uint16_t(2));
            put(record, id32_of(words[1]));
            put_f32(record, time);
            events.push_back({time, line, record});
        } else if (keyword == "position" || keyword == "rotation") {
            bool rotation = keyword == "rotation";
            size_t components = rotation ? 4 : 3;
            expect(2 + components, 3 + components);
            uint32_t bone = uint32_t(whole(words[0], 0xFFFFu));
            Key key{number(words[1]), {0, 0, 0, 0}, packed_keys, line};
            for (size_t c = 0; c < components; ++c)
                key.values[c] = number(words[2 + c]);
            if (words.size() > 2 + components)
                key.packed = packed_word(words.back());
            std::vector<Key>& keys = rotation ? bones[bone].rotations : bones[bone].positions;
            if (keys.empty() && key.time != 0.0f)
                throw std::invalid_argument("the first " + keyword + " of bone " + words[0] +
                                            " is its initial key: its time must be 0");
            if (!keys.empty() && !(key.time > keys.back().time))
                throw std::invalid_argument("the " + keyword + " keys of bone " + words[0] +
                                            " must come in increasing time");
            keys.push_back(key);
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });
    if (bone_count < 0)
        bone_count = bones.empty() ? 1 : int64_t(bones.rbegin()->first) + 1;
    if (!bones.empty() && int64_t(bones.rbegin()->first) >= bone_count)
        throw std::invalid_argument("a key addresses bone " +
                                    std::to_string(bones.rbegin()->first) + " of a clip of " +
                                    std::to_string(bone_count) + " bones");
    // Without an initial statement this follows the last keys statement of the text. A raw or
    // packed word on an initial key itself does not change the output.
    bool packed_initial = initial == -1 ? packed_keys : initial == 1;

    std::stable_sort(markers.begin(), markers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    put(out, uint32_t(0));
    put(out, uint32_t(bone_count));
    put_f32(out, length);
    // Remembers where the trailing block's offset goes, which is unknown until the records are
    // written.
    size_t trailing_at = out.size();
    put(out, uint32_t(0));
    put(out, uint32_t(markers.size()));
    for (const auto& [time, id] : markers) {
        put_f32(out, time);
        put(out, id);
    }

    put(out, uint16_t(packed_initial ? 1 : 6));
    for (uint32_t bone = 0; bone < uint32_t(bone_count); ++bone) {
        Key position{0, {0, 0, 0, 0}, packed_initial, 0};
        Key rotation{0, {0, 0, 0, 1}, packed_initial, 0};
        auto found = bones.find(bone);
        // A bone may have keys of only one kind, so each sequence is tested by itself before its
        // first key is read.
        if (found != bones.end() && !found->second.positions.empty())
            std::copy_n(found->second.positions[0].values, 4, position.values);
        if (found != bones.end() && !found->second.rotations.empty())
            std::copy_n(found->second.rotations[0].values, 4, rotation.values);
        if (packed_initial) {
            for (uint32_t c = 0; c < 3; ++c)
                put(out, pack_position_component(position.values[c]));
            put(out, pack_rotation(rotation.values));
        } else {
            for (uint32_t c = 0; c < 3; ++c)
                put_f32(out, position.values[c]);
            for (uint32_t c = 0; c < 4; ++c)
                put_f32(out, rotation.values[c]);
        }
    }

    std::vector<Record> records = events;
    for (const auto& [bone, keys] : bones) {
        sequence_records(bone, keys.positions, false, records);
        sequence_records(bone, keys.rotations, true, records);
    }
    // A statement makes at most one record, so no two records share a line and the order is fully
    // determined even though std::sort is not stable.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.due < b.due || (a.due == b.due && a.line < b.line);
    });
    for (const Record& record : records)
        out += record.bytes;
    put(out, uint16_t(3));
    // Taken after the end word, so the offset equals the size of the whole output.
    uint32_t trailing = uint32_t(out.size());
    std::memcpy(out.data() + trailing_at, &trailing, sizeof trailing);
    return out;
}

} // namespace korvalin::data_writer
