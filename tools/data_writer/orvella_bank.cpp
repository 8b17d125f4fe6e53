/*
 * Turns a list of sound lines into two byte strings, the bank and its stream companion.
 * parse_sound makes one Sound a line, holding either PCM or an Ogg Vorbis file whose pages have
 * been walked, and orvella_bank then writes the entry table while it gathers records and streamed
 * audio apart, since an entry needs offsets into both. The two record functions share one header
 * layout. The Ogg functions go from page to page by the sizes the pages state and throw when those
 * run past the data.
 */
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

// Four 32-bit fields, 32 zero bytes, the 18-byte format and 2 bytes of padding: 16 + 32 + 18 + 2 =
// 68. It is written as the audio offset, so it must change together with the fields of both record
// functions.
constexpr uint32_t record_header = 68;

struct Sound {
    uint64_t id;
    Pcm pcm;
    bool streamed;
    // Empty for PCM, which is how orvella_bank picks the record to write.
    std::string ogg; // Ogg Vorbis data instead of the PCM
};

// The four bytes from at must exist; nothing is checked here. Going through uint8_t keeps a byte
// such as 0x80 from spreading its sign over the higher bits.
uint32_t le32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// The checksum of an Ogg page: CRC-32 with polynomial 0x04C11DB7, not reflected, from 0, over the
// page with its checksum field zeroed.
uint32_t ogg_page_checksum(const std::string& page) {
    uint32_t crc = 0;
    for (char c : page) {
        // The bits leave from the top, so a byte enters at bits 24 to 31 and eight shifts use it
        // up.
        crc ^= uint32_t(uint8_t(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

Sound parse_sound(Statement& s, const std::filesystem::path& base) {
    if (s.keyword != "sound" || s.name.empty())
        throw std::invalid_argument("expected 'sound NAME tone|noise|wav|ogg ...'");
    // Taken before the word counts below, which leave no room for an extra word.
    bool streamed = s.flag("stream");
    if (s.words.empty())
        throw std::invalid_argument("a sound is a tone, noise, a wav or an ogg file");
    Sound sound{id_of(s.name), {}, streamed, {}};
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
    } else if (s.words[0] == "noise") {
        s.allow({"rate", "channels", "volume", "lowpass", "seed", "fade"});
        if (s.words.size() != 2)
            throw std::invalid_argument("noise takes its length");
        float seconds = parse_number(s.words[1]);
        float rate = s.number("rate", 44100);
        float channels = s.number("channels", 1);
        float volume = s.number("volume", 0.5f);
        float lowpass = s.number("lowpass", 0);
        float fade = s.number("fade", 0.005f);
        // Read as a whole number, because a float rounds whole numbers above 16777216 and would
        // make neighbouring seeds equal.
        uint64_t seed = s.has("seed") ? whole(s.option("seed"), 0xFFFFFFFFu) : 1;
        // The ranges are written as "not inside", so a NaN, which fails every comparison, is
        // refused too. They come before the casts to integers below.
        if (!(seconds > 0 && seconds <= 600))
            throw std::invalid_argument("noise lasts more than 0 and at most 600 seconds");
        if (!(rate >= 1000 && rate <= 200000))
            throw std::invalid_argument("noise has a rate of 1000 to 200000 Hz");
        if (!(channels >= 1 && channels <= 8))
            throw std::invalid_argument("noise has 1 to 8 channels");
        if (!(volume > 0 && volume <= 1))
            throw std::invalid_argument("noise has a volume above 0 and at most 1");
        // At the default rate of 44100 a low-pass of 22049 is accepted and 22050 is refused.
        if (!(lowpass >= 0 && lowpass < rate / 2))
            throw std::invalid_argument("noise's low-pass lies from 0 (none) to below half its "
                                        "rate");
        if (!(fade >= 0))
            throw std::invalid_argument("noise fades over 0 seconds or more");
        sound.pcm = noise(seconds, uint32_t(rate), uint16_t(channels), volume, lowpass,
                          uint32_t(seed), fade);
    } else if (s.words[0] == "wav") {
        s.allow({});
        if (s.words.size() != 2)
            throw std::invalid_argument("wav takes one path");
        std::filesystem::path path(s.words[1]);
        sound.pcm = read_wave_file(read_file((path.is_absolute() ? path : base / path).string()));
    } else if (s.words[0] == "ogg") {
        s.allow({});
        if (s.words.size() != 2)
            throw std::invalid_argument("ogg takes one path");
        std::filesystem::path path(s.words[1]);
        sound.ogg = read_file((path.is_absolute() ? path : base / path).string());
        // Called only for its exceptions: a broken file fails here, at its own line. An empty file
        // fails as well, so an accepted Ogg sound never has an empty ogg string.
        ogg_vorbis_info(sound.ogg);
    } else {
        throw std::invalid_argument("a sound is a tone, noise, a wav or an ogg file, not '" +
                                    s.words[0] + "'");
    }
    return sound;
}

} // namespace

std::string sound_record(const Pcm& pcm, bool in_memory) {
    std::string record;
    put(record, record_header);
    // A streamed sound states 0 bytes here but still gives its full length in frames.
    put(record, uint32_t(in_memory ? pcm.samples.size() : 0));
    put(record, pcm.frames());
    put(record, uint32_t(0));
    record.append(32, '\0');
    // Bytes of one frame: 2 channels of 16 bits give 4, and at 44100 Hz the byte rate below is
    // 176400.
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
    // The outer remainder makes the padding 0 when the size already fits: 73 bytes get 3 more, 76
    // get none.
    record.append((4 - record.size() % 4) % 4, '\0');
    return record;
}

OggVorbisInfo ogg_vorbis_info(const std::string& ogg) {
    OggVorbisInfo info{0, 0, 0, 0};
    size_t at = 0;
    uint64_t last_granule = 0;
    bool first = true;
    // 27 bytes is the fixed part of a page header, so the granule position at 6 and the segment
    // count at 26 can be read.
    while (at + 27 <= ogg.size()) {
        if (ogg.compare(at, 4, "OggS") != 0)
            throw std::invalid_argument("not an Ogg page at byte " + std::to_string(at));
        uint64_t granule = uint64_t(le32(ogg, at + 6)) | uint64_t(le32(ogg, at + 10)) << 32;
        size_t segments = uint8_t(ogg[at + 26]);
        // The body starts after the segment table, one byte a segment. The table must lie inside
        // the data before its sizes are added up.
        size_t body = at + 27 + segments;
        if (body > ogg.size())
            throw std::invalid_argument("an Ogg page is cut short");
        // A page's body is the sum of its segment sizes: 255, 255 and 30 make 540 bytes.
        size_t size = 0;
        for (size_t i = 0; i < segments; ++i)
            size += uint8_t(ogg[at + 27 + i]);
        // The identification header is read from the body, so the body must be there.
        if (body + size > ogg.size())
            throw std::invalid_argument("an Ogg page is cut short");
        if (first) {
            // The identification header is 30 bytes long, so the reads up to byte 15 of the body
            // stay inside the page.
            if (size < 30 || ogg.compare(body, 7, "\x01vorbis") != 0)
                throw std::invalid_argument("not an Ogg Vorbis stream");
            // The channel count follows the 7-byte signature and a 4-byte version; the rate comes
            // right after it.
            info.channels = uint8_t(ogg[body + 11]);
            info.rate = le32(ogg, body + 12);
            first = false;
        }
        // Header pages have granule position 0, so the first page with another value ends the
        // headers. Its start is the size of what precedes it.
        if (granule != 0 && info.header_bytes == 0)
            info.header_bytes = at;
        // All ones marks a page on which no packet ends; it gives no position, so the last real
        // one is kept.
        if (granule != ~uint64_t(0))
            last_granule = granule;
        at = body + size;
    }
    // Catches empty input, where no page was seen, and 1 to 26 bytes left over after the last
    // page.
    if (first || at != ogg.size())
        throw std::invalid_argument("an Ogg stream is cut short");
    info.frames = uint32_t(last_granule);
    // With no audio page, the whole stream counts as headers and streaming it sends nothing to the
    // companion.
    if (info.header_bytes == 0)
        info.header_bytes = ogg.size();
    return info;
}

std::string ogg_vorbis_comments_past_packet(const std::string& ogg) {
    // Makes sure the pages are complete before their sizes are used to find the second one.
    ogg_vorbis_info(ogg);
    size_t page = 27 + uint8_t(ogg[26]);
    for (size_t i = 0; i < uint8_t(ogg[26]); ++i)
        page += uint8_t(ogg[27 + i]);
    // A stream of one page gives 0 segments here, which the test below refuses before compare is
    // given a position past the end.
    size_t segments = page + 27 <= ogg.size() ? uint8_t(ogg[page + 26]) : 0;
    size_t body = page + 27 + segments;
    size_t size = 0;
    for (size_t i = 0; i < segments; ++i)
        size += uint8_t(ogg[page + 27 + i]);
    if (segments == 0 || ogg.compare(body, 7, "\x03vorbis") != 0)
        throw std::invalid_argument("no comment header on the second Ogg page");
    // The comment count follows the signature, a 4-byte vendor length and the vendor text: a
    // 10-byte vendor puts it at body + 21.
    size_t count_at = body + 7 + 4 + size_t(le32(ogg, body + 7));
    if (count_at + 4 > body + size)
        throw std::invalid_argument("a comment header cut short");
    std::string out = ogg;
    std::string count;
    put(count, le32(ogg, count_at) + 1);
    // Four bytes replace four, so the page and body offsets still hold for the copy.
    out.replace(count_at, 4, count);
    // The checksum is taken with its own field zeroed, so clearing must come before computing. It
    // covers the second page alone, header and body.
    out.replace(page + 22, 4, 4, '\0');
    std::string checksum;
    put(checksum, ogg_page_checksum(out.substr(page, body + size - page)));
    out.replace(page + 22, 4, checksum);
    return out;
}

// in_memory must not exceed the size of ogg: substr stops at the end, but the size field is
// written as given. The frames are those of the whole stream, however little of it follows the
// record.
std::string vorbis_sound_record(const std::string& ogg, size_t in_memory) {
    OggVorbisInfo info = ogg_vorbis_info(ogg);
    std::string record;
    put(record, record_header);
    put(record, uint32_t(in_memory));
    put(record, info.frames);
    put(record, uint32_t(0));
    record.append(32, '\0');
    put(record, vorbis_format_tag);
    put(record, info.channels);
    put(record, info.rate);
    // The rate and block size describe 16-bit samples, not the compressed data: 44100 Hz stereo
    // gives 176400 bytes a second and 4 a frame.
    put(record, uint32_t(info.rate * info.channels * 2));
    put(record, uint16_t(info.channels * 2));
    put(record, uint16_t(16));
    put(record, uint16_t(0));
    record.append(2, '\0');
    record += ogg.substr(0, in_memory);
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
    // Records start after the 8-byte head and the 24-byte entries: with 2 sounds the first is at
    // 56, and if it takes 100 bytes the second is at 156.
    uint32_t records_at = 8 + 24 * uint32_t(sounds.size());
    for (const Sound& sound : sounds) {
        put(bank.data, sound.id);
        put(bank.data, uint32_t(records_at + records.size()));
        put(bank.data, uint32_t(0));
        if (!sound.ogg.empty()) {
            // Bytes kept in the record: the header pages when streamed, otherwise the whole file,
            // which leaves a stream size of 0 and nothing to append.
            size_t head =
                sound.streamed ? ogg_vorbis_info(sound.ogg).header_bytes : sound.ogg.size();
            put(bank.data, uint32_t(sound.streamed ? bank.stream.size() : 0));
            put(bank.data, uint32_t(sound.ogg.size() - head));
            records += vorbis_sound_record(sound.ogg, head);
            bank.stream += sound.ogg.substr(head);
            continue;
        }
        // The offset is the companion's size before this sound's audio is added, so it has to be
        // written before the append below.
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
