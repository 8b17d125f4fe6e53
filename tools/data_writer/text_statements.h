// The plain-text sources of the data writer (physics geometry, physics properties) read one
// statement a line: a keyword and its words, separated by blanks; blank lines and lines starting
// with "#" are skipped. Tool code: std::invalid_argument naming the line for text that cannot be
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvalin::data_writer {

// Calls handle with each statement's keyword and the words after it; an exception from handle
// is thrown again with the line number in front.
void each_statement(const std::string& text,
                    const std::function<void(const std::string& keyword,
                                             const std::vector<std::string>& words)>& handle);

// A finite number, written as a whole word.
float number(const std::string& word);
// A whole number from 0 to limit, decimal, or hexadecimal after "0x".
uint64_t whole(const std::string& word, uint64_t limit);

} // namespace korvalin::data_writer
