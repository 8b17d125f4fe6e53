/*
 * Splits text into one statement a line and turns single words into checked numbers.
 * each_statement hands the keyword and the rest of the words to a callback, which can call number
 * and whole on them; their errors then pass back through it and gain the line number.
 */
#include "tools/data_writer/text_statements.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace korvalin::data_writer {

void each_statement(const std::string& text,
                    const std::function<void(const std::string& keyword,
                                             const std::vector<std::string>& words)>& handle) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        // Extraction with >> yields no empty word, so words[0][0] exists here.
        if (words.empty() || words[0][0] == '#')
            continue;
        try {
            handle(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
}

float number(const std::string& word) {
    size_t used = 0;
    float value = 0.0f;
    try {
        // For "1.5x" stof stops after three characters, and the size check below refuses the word.
        value = std::stof(word, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != word.size() || !std::isfinite(value))
        throw std::invalid_argument("'" + word + "' is not a number");
    return value;
}

uint64_t whole(const std::string& word, uint64_t limit) {
    bool hexadecimal = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(hexadecimal ? word.substr(2) : word, &used, hexadecimal ? 16 : 10);
        // Counts the "0x" that substr cut off: "0x1F" parses two digits, and 2 + 2 matches the
        // word's size of 4.
        if (hexadecimal)
            used += 2;
    } catch (const std::exception&) {
        used = 0;
    }
    // stoull takes "-1" and wraps it to 2^64 - 1, so the sign is looked for in the word itself.
    if (used != word.size() || word[0] == '-' || word[0] == '+' || value > limit)
        throw std::invalid_argument("'" + word + "' is not a whole number up to " +
                                    std::to_string(limit));
    return value;
}

} // namespace korvalin::data_writer
