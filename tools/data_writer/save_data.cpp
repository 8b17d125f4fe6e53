/*
 * Turns literal text into tagged binary values and wraps bytes in the headers that go around them.
 * ValueText is a recursive parser that writes while it reads: value() picks a form from the first
 * character or word, and table() calls value() again for its contents. Padding is computed from
 * the size of the output string, so that string must begin where the aligned stream begins. The
 * record and blob functions put their headers in front of finished bytes, and strings_resource
 * builds its own layout with the same put().
 */
#include "tools/data_writer/save_data.h"

#include "foundation/text/id_hash.h"
#include "tools/data_writer/data_writer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

namespace korvalin::data_writer {

namespace {

// Copies the value's memory as it is, so the byte order is the host's and the width is that of T.
// This is why callers cast sizes or name uint32_t explicitly.
template <class T> void put(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// Rounds the size up to a multiple of the alignment: 5 with alignment 4 becomes 8, while 8 stays
// 8.
void pad(std::string& out, size_t alignment) {
    out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
}

// The padding matters after a string, whose bytes can end anywhere: "abc" at offset 0 ends at 11,
// so a tag after it goes to 12.
void tag(std::string& out, uint32_t value) {
    pad(out, 4);
    put(out, value);
}

// Reads one value at a time and writes it as the engine's writer would.
class ValueText {
public:
    explicit ValueText(const std::string& text) : text_(text) {}

    void value(std::string& out) {
        skip_blanks();
        char c = peek();
        if (c == '{')
            return table(out);
        if (c == '"')
            return string_value(out);
        if (c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
            // The 8-byte number is aligned separately from its tag. A tag at 0 leaves the number
            // at 8 after four zero bytes; a tag at 4 is followed by it directly.
            tag(out, 9);
            pad(out, 8);
            put(out, number());
            return;
        }
        std::string word = identifier();
        if (word == "true" || word == "false") {
            tag(out, 4);
            // A boolean takes four bytes, like the tags, so it leaves the stream aligned to 4.
            put<uint32_t>(out, word == "true");
        } else if (word == "f32") {
            tag(out, 2);
            put(out, float(numbers(1)[0]));
        } else if (word == "Vector3" || word == "Vector3Box") {
            floats(out, word == "Vector3" ? 5 : 6, 3);
        } else if (word == "Matrix4x4" || word == "Matrix4x4Box") {
            floats(out, word == "Matrix4x4" ? 7 : 8, 16);
        } else {
            fail("no value starts with '" + word + "'");
        }
    }

    void finish() {
        skip_blanks();
        if (at_ < text_.size())
            fail("text after the value");
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("value text at " + std::to_string(at_) + ": " + what);
    }

    // Gives a zero byte past the end, so callers can test the next character without a bounds
    // check of their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void skip_blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }

    // Blanks are skipped even when the character does not match; a caller that needs the old
    // position must save it first.
    bool accept(char c) {
        skip_blanks();
        if (peek() != c)
            return false;
        ++at_;
        return true;
    }

    void expect(char c) {
        if (!accept(c))
            fail(std::string("'") + c + "' expected");
    }

    std::string identifier() {
        skip_blanks();
        size_t start = at_;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')
            ++at_;
        if (start == at_)
            fail("a value expected");
        return text_.substr(start, at_ - start);
    }

    double number() {
        skip_blanks();
        size_t used = 0;
        double value = 0;
        // stod reports how many characters it used, leading to the next token. Its exceptions are
        // turned into fail() so that the error carries the offset.
        try {
            value = std::stod(text_.substr(at_), &used);
        } catch (const std::exception&) {
            fail("a number expected");
        }
        at_ += used;
        return value;
    }

    std::vector<double> numbers(size_t count) {
        expect('(');
        std::vector<double> values;
        for (size_t i = 0; i < count; ++i) {
            if (i)
                expect(',');
            values.push_back(number());
        }
        expect(')');
        return values;
    }

    // The floats follow the tag without gaps: 16 of them make 68 bytes with the tag.
    void floats(std::string& out, uint32_t value_tag, size_t count) {
        tag(out, value_tag);
        for (double value : numbers(count))
            put(out, float(value));
    }

    // Only the opening quote may have blanks before it; from there each character is kept as it
    // stands, line breaks included, until an unescaped quote.
    std::string quoted() {
        expect('"');
        std::string bytes;
        for (;;) {
            if (at_ >= text_.size())
                fail("the string does not end");
            char c = text_[at_++];
            if (c == '"')
                return bytes;
            if (c != '\\') {
                bytes.push_back(c);
                continue;
            }
            char escape = peek();
            ++at_;
            if (escape == 'n')
                bytes.push_back('\n');
            else if (escape == 't')
                bytes.push_back('\t');
            else if (escape == 'x' && at_ + 2 <= text_.size())
                bytes.push_back(char(std::stoi(text_.substr(at_, 2), nullptr, 16))), at_ += 2;
            else if (escape == '"' || escape == '\\')
                bytes.push_back(escape);
            else
                fail("an unknown escape");
        }
    }

    void string_value(std::string& out) {
        std::string bytes = quoted();
        tag(out, 3);
        put(out, uint32_t(bytes.size()));
        out += bytes;
    }

    // Entries are written value first, then key; a bracketed key is read twice, once to step over
    // it and once after the value, so that its padding follows from where it lands.
    void table(std::string& out) {
        expect('{');
        tag(out, 0);
        // A double, because array indices are written in the same tagged form as other numbers.
        double next_index = 1;
        while (!accept('}')) {
            if (accept('[')) {
                size_t key_at = at_;
                std::string skipped;
                // The scratch output is thrown away, since it is aligned from 0. In { [2] = true }
                // the key takes 16 bytes there, but 12 in the real stream, where its tag falls at
                // 12 and its number at 16.
                value(skipped);
                expect(']');
                expect('=');
                value(out);
                size_t after = at_;
                at_ = key_at;
                value(out);
                at_ = after;
            } else {
                skip_blanks();
                // A leading word may be a key or a value such as true or Vector3(...). Only a
                // following "=" makes it a key; otherwise the position goes back and the word is
                // read again as a value.
                size_t before = at_;
                std::string word;
                if (std::isalpha(static_cast<unsigned char>(peek())) || peek() == '_')
                    word = identifier();
                if (!word.empty() && accept('=')) {
                    value(out);
                    tag(out, 3);
                    put(out, uint32_t(word.size()));
                    out += word;
                } else {
                    at_ = before;
                    value(out);
                    tag(out, 9);
                    pad(out, 8);
                    // Keyed entries do not advance the index: { "a", x = 1, "b" } stores the
                    // strings under 1 and 2.
                    put(out, next_index++);
                }
            }
            if (!accept(','))
                accept(';');
        }
        // Ends the entries; an empty table is thus 8 bytes, the tag 0 and this 1.
        put<uint32_t>(out, 1);
    }

    const std::string& text_;
    size_t at_ = 0;
};

} // namespace

std::string serialized_value(const std::string& text) {
    std::string out;
    ValueText reader(text);
    reader.value(out);
    reader.finish();
    return out;
}

// The value is serialized alone, from offset 0. Since the header is 16 bytes, a multiple of 8, its
// alignment still holds inside the record.
std::string serialized_value_record(const std::string& text, uint32_t version, uint32_t reserved) {
    std::string value = serialized_value(text);
    std::string out;
    put(out, uint32_t(value.size()));
    put(out, reserved);
    put(out, version);
    put<uint32_t>(out, 0);
    return out + value;
}

std::string save_blob(const std::string& data) {
    return save_blob_around(block_stream(data), uint32_t(data.size()));
}

std::string save_blob_around(const std::string& payload, uint32_t u) {
    // Both sizes are part of the checksummed bytes, so they are put together with the payload
    // before the CRC is taken and set in front.
    std::string checked;
    put(checked, uint32_t(payload.size()));
    put(checked, u);
    checked += payload;
    uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(checked.data()),
                      uInt(checked.size()));
    std::string out;
    put(out, uint32_t(crc));
    return out + checked;
}

std::string strings_resource(const std::vector<std::pair<std::string, std::string>>& texts) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    for (const auto& [key, text] : texts)
        entries.emplace_back(IdHash32(key.c_str()).id, text);
    // Sorts by id, and by text where ids are equal; repeated keys are all kept.
    std::sort(entries.begin(), entries.end());
    std::string out;
    put<uint32_t>(out, 0);
    put(out, uint32_t(entries.size()));
    // Texts begin after the 8-byte head and 8 bytes per entry. For "ab" and "c" the offsets are 24
    // and 27, the extra byte being the terminator.
    uint32_t offset = uint32_t(8 + 8 * entries.size());
    for (const auto& [id, text] : entries) {
        put(out, id);
        put(out, offset);
        offset += uint32_t(text.size() + 1);
    }
    for (const auto& entry : entries)
        out.append(entry.second.c_str(), entry.second.size() + 1);
    return out;
}

} // namespace korvalin::data_writer
