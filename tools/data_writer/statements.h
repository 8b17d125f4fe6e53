// Line statements of the data writer's text sources: a keyword, a name, then words, of which those
// with
// "=" are options (KEY=VALUE) and the others plain words, in order. Blank lines and lines whose
// first word starts with "#" hold no statement.
//
// Tool code: std::invalid_argument for what cannot be read.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace korvalin::data_writer {

// A whole decimal number (as strtof reads it, subnormal values too), or std::invalid_argument.
float parse_number(const std::string& text);
// Bytes from hexadecimal digits; blanks between them are ignored.
std::string from_hex(const std::string& digits);
// Two lowercase hexadecimal digits per byte, as from_hex reads them back.
std::string to_hex(const std::string& bytes);
// The parts between separators, empty ones kept.
std::vector<std::string> split(const std::string& text, char separator);

struct Statement {
    std::string keyword; // empty: no statement on the line
    std::string name;
    std::vector<std::string> words;             // plain words
    std::map<std::string, std::string> options; // the last value of each key
    std::vector<std::string> all;               // every word after the name, in order

    bool has(const std::string& key) const { return options.count(key) != 0; }
    std::string option(const std::string& key, const std::string& otherwise = "") const;
    float number(const std::string& key, float otherwise) const;
    // Takes a plain word out; true when it was there.
    bool flag(const std::string& word);
    // std::invalid_argument for an option whose key is not listed, or a plain word left over.
    void allow(std::initializer_list<const char*> keys) const;
    void no_more_words() const;
};

Statement parse_statement(const std::string& line);

// Hands every statement of text to handle with its line number (from 1); an
// std::invalid_argument from reading or handling a line gains "line N: " in front.
void for_each_statement(const std::string& text,
                        const std::function<void(Statement& statement, int line)>& handle);

// The plainer form the physics sources read: each statement's keyword and every word after it,
// the name first.
void each_statement(const std::string& text,
                    const std::function<void(const std::string& keyword,
                                             const std::vector<std::string>& words)>& handle);

// A finite number, written as a whole word.
float number(const std::string& word);
// A whole number from 0 to limit, decimal, or hexadecimal after "0x".
uint64_t whole(const std::string& word, uint64_t limit);

} // namespace korvalin::data_writer
