// What the data writer's text formats share: statements one a line, a keyword and its words,
// blank lines and lines starting with "#" skipped.
//
// Tool code: std::invalid_argument for text that cannot be read, its message starting with the
// line ("line N: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvalin::data_writer {

using StatementHandler =
    std::function<void(const std::string& keyword, const std::vector<std::string>& words)>;

// Calls the handler with each statement's keyword and the words after it; an invalid_argument it
// throws comes back with the line number in front.
void each_statement(const std::string& text, const StatementHandler& handle);

// The word as a whole number up to limit, else invalid_argument.
uint32_t whole(const std::string& word, uint64_t limit);

} // namespace korvalin::data_writer
