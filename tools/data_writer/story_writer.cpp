/*
 * Collects the channels and event tracks of a story from parsed statements and writes them as one
 * block of bytes. statement() takes one line at a time: channel lines add a record to channels_
 * and their keys to the shared keys_, while event tracks are put into events_ as bytes at once.
 * bytes() then joins header, channel records, keys and events, in that order.
 */
#include "tools/data_writer/story_writer.h"

#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/put_bytes.h"

#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// A plain "0" stands for the zero word itself and is not turned into an id.
uint32_t name_word(const std::string& name) {
    return name == "0" ? 0 : id32_of(name);
}

} // namespace

// Appends the keys to the list shared by all channels and completes the record.
// "keys=0:1:2,1.5:3:4" is two keys of two values each and adds six floats, as the time is stored
// in front of its values.
void StoryText::add_channel(Channel channel, const Statement& s) {
    if (!s.has("keys"))
        throw std::invalid_argument(s.keyword + " needs keys=");
    std::vector<std::string> keys = split(s.option("keys"), ',');
    uint32_t values = 0;
    // Taken before the keys are added: it is the position of this channel's first float in keys_,
    // counted in floats, not bytes.
    channel.key_offset = uint32_t(keys_.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        std::vector<std::string> parts = split(keys[i], ':');
        if (parts.size() < 2)
            throw std::invalid_argument("a key is TIME:VALUE...");
        if (i == 0)
            values = uint32_t(parts.size() - 1);
        else if (parts.size() - 1 != values)
            throw std::invalid_argument("every key carries as many values");
        for (const std::string& part : parts)
            keys_.push_back(number(part));
    }
    channel.curve[0] = uint32_t(whole(s.option("interpolation", "0"), 0xFFFFFFFFu));
    channel.curve[1] = uint32_t(keys.size());
    channel.curve[2] = values;
    channel.curve[3] = uint32_t(whole(s.option("pre", "0"), 0xFFFFFFFFu));
    channel.curve[4] = uint32_t(whole(s.option("post", "0"), 0xFFFFFFFFu));
    channels_.push_back(channel);
}

// Returns false for a keyword it does not handle, leaving the statement untouched for the caller.
// Bad content in a line it does handle throws instead.
bool StoryText::statement(Statement& s) {
    const std::string& k = s.keyword;
    if (k == "node_channel") {
        s.allow({"keys", "interpolation", "pre", "post"});
        if (s.words.size() != 2)
            throw std::invalid_argument("node_channel is UNIT NODE CHANNEL keys=...");
        Channel channel;
        channel.words[1] = uint32_t(whole(s.name, 0xFFFFFFFFu));
        channel.words[2] = name_word(s.words[0]);
        channel.words[3] = uint32_t(whole(s.words[1], 9));
        add_channel(channel, s);
    } else if (k == "property_channel") {
        s.allow({"keys", "interpolation", "pre", "post"});
        if (s.words.size() != 1)
            throw std::invalid_argument("property_channel is UNIT PATH keys=...");
        std::vector<std::string> path = split(s.words[0], '.');
        // The names fill words[3] to words[8], so a seventh would have no place.
        if (path.size() > 6)
            throw std::invalid_argument("a property path has at most six names");
        Channel channel;
        channel.words[0] = 1;
        channel.words[1] = uint32_t(whole(s.name, 0xFFFFFFFFu));
        for (size_t i = 0; i < path.size(); ++i)
            channel.words[3 + i] = name_word(path[i]);
        add_channel(channel, s);
    } else if (k == "event_track") {
        s.allow({"cursor"});
        if (s.words.size() != 1)
            throw std::invalid_argument("event_track is ID TIMES");
        std::vector<std::string> times = split(s.words[0], ',');
        put(events_, uint32_t(whole(s.name, 0xFFFFFFFFu)));
        // Read as a number and then cut to an integer, so 2.7 gives 2.
        put(events_, int32_t(number(s.option("cursor", "0"))));
        put(events_, uint32_t(times.size()));
        for (const std::string& t : times)
            put(events_, number(t));
        // events_ is one run of bytes with no count of its own, so this has to rise with every
        // track added.
        ++event_count_;
    } else {
        return false;
    }
    return true;
}

std::string StoryText::bytes() const {
    std::string out;
    uint32_t channels = uint32_t(channels_.size());
    put(out, uint32_t(0));
    put(out, channels);
    put(out, event_count_);
    // Where the events start: 24 bytes of header, 68 per channel record and 4 per key float. Two
    // channels with six floats give 24 + 136 + 24 = 184. Any change to the fields written here or
    // in the loop below must be carried into this sum.
    put(out, uint32_t(24 + 68 * channels + 4 * keys_.size()));
    put(out, start_);
    put(out, end_);
    for (const Channel& channel : channels_) {
        for (uint32_t word : channel.words)
            put(out, word);
        put(out, uint32_t(0));
        put(out, uint32_t(0));
        for (uint32_t word : channel.curve)
            put(out, word);
        put(out, channel.key_offset);
    }
    for (float key : keys_)
        put(out, key);
    return out + events_;
}

} // namespace korvalin::data_writer
