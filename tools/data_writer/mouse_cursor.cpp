/*
 * Turns cursor text into the engine's bytes in two stages: the statement callback checks and
 * collects the size, hot spot and pixel rows, and nothing goes into the result until the whole
 * text has been read. Only then can the number of rows be compared with the height. The size must
 * come before the first row, since a row is measured against the width as it is read.
 */
#include "tools/data_writer/mouse_cursor.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// Takes 80FF0000 as well as 0x80FF0000. stoul stops at the first character it cannot read and
// reports how many it used, so 12G45678 gives used 2 and is refused; a failed conversion sets used
// to 0 and ends in the same throw.
uint32_t pixel(std::string word) {
    if (word.size() == 10 && (word.compare(0, 2, "0x") == 0 || word.compare(0, 2, "0X") == 0))
        word = word.substr(2);
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(word, &used, 16);
    } catch (const std::exception&) {
        used = 0;
    }
    if (word.size() != 8 || used != 8)
        throw std::invalid_argument("'" + word + "' is not a pixel of 8 hexadecimal digits");
    return uint32_t(value);
}

void expect_words(const std::string& keyword, const std::vector<std::string>& words) {
    if (words.size() != 2)
        throw std::invalid_argument(keyword + " takes two numbers");
}

} // namespace

std::string write_mouse_cursor(const std::string& text, ByteOrder order) {
    // Sides are bounded so that the pixel byte count stays a 32-bit value.
    constexpr uint32_t largest_side = 16384;
    bool sized = false;
    uint32_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::vector<std::vector<uint32_t>> rows; // top row first
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        if (keyword == "size") {
            expect_words(keyword, words);
            width = whole(words[0], largest_side);
            height = whole(words[1], largest_side);
            sized = true;
        } else if (keyword == "hot_spot") {
            expect_words(keyword, words);
            hot_x = whole(words[0], UINT32_MAX);
            hot_y = whole(words[1], UINT32_MAX);
        } else if (keyword == "row") {
            if (!sized)
                throw std::invalid_argument("a row before the size");
            if (words.size() != width)
                throw std::invalid_argument("a row of " + std::to_string(words.size()) +
                                            " pixels in a cursor " + std::to_string(width) +
                                            " wide");
            std::vector<uint32_t>& row = rows.emplace_back();
            for (const std::string& word : words)
                row.push_back(pixel(word));
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });
    if (!sized)
        throw std::invalid_argument("a cursor needs its size");
    if (rows.size() != height)
        throw std::invalid_argument(std::to_string(rows.size()) + " rows in a cursor " +
                                    std::to_string(height) + " high");
    std::string out;
    // At the largest sides the byte count is 16384 x 16384 x 4 = 1,073,741,824, which fits the
    // word.
    for (uint32_t word : {width, height, hot_x, hot_y, width * height * 4})
        put(out, word, order);
    // Rows were collected top first, so walking backwards puts the bottom row first. The pixels do
    // not follow order: 0x80FF0000 is stored as 00 00 FF 80 either way.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        for (uint32_t value : *row)
            put(out, value);
    return out;
}

} // namespace korvalin::data_writer
