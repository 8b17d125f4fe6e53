#include "tools/data_writer/statements.h"

#include <sstream>
#include <stdexcept>

namespace korvalin::data_writer {

void each_statement(const std::string& text, const StatementHandler& handle) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (words.empty() || words[0][0] == '#')
            continue;
        try {
            handle(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
}

uint32_t whole(const std::string& word, uint64_t limit) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(word, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != word.size() || word[0] == '-' || value > limit)
        throw std::invalid_argument("'" + word + "' is not a whole number up to " +
                                    std::to_string(limit));
    return uint32_t(value);
}

} // namespace korvalin::data_writer
