/*
 * Cuts text into one statement per line and converts words to numbers and bytes, refusing anything
 * not read to its end. for_each_statement() drives it: each line goes through parse_statement(),
 * and the handler then checks the result with allow(), flag() and no_more_words() and reads values
 * through option() and number(). Failures are thrown as std::invalid_argument, to which the loop
 * adds the line number, so the converters need not know where a word came from.
 */
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace korvalin::data_writer {

// strtof stops quietly at the first character it cannot use, so the end pointer is compared with
// the end of the text: "1.5x" is refused. A written "inf" passes here; number() is the stricter
// form that refuses it.
float parse_number(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    float value = std::strtof(start, &end);
    // strtof reports a subnormal result as a range error too; that value is a float all the
    // same (the writer writes such values), so only overflow and underflow to zero are refused.
    bool out_of_range = errno == ERANGE && (value == 0.0f || std::isinf(value));
    if (text.empty() || end != start + text.size() || out_of_range || std::isnan(value))
        throw std::invalid_argument("'" + text + "' is not a number");
    return value;
}

// Pairs are formed after the blanks are dropped, so "0 aff" reads as the bytes 0a and ff.
std::string from_hex(const std::string& digits) {
    std::string compact;
    for (char c : digits) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            compact.push_back(c);
        else if (!std::isspace(static_cast<unsigned char>(c)))
            throw std::invalid_argument(std::string("'") + c + "' is not a hexadecimal digit");
    }
    if (compact.size() % 2 != 0)
        throw std::invalid_argument("an odd number of hexadecimal digits");
    std::string bytes;
    for (size_t i = 0; i < compact.size(); i += 2)
        bytes.push_back(char(std::stoi(compact.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Starts with one empty part, so the result is never empty: "" gives one empty part, and "a,,b"
// gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

std::string Statement::option(const std::string& key, const std::string& otherwise) const {
    auto found = options.find(key);
    return found == options.end() ? otherwise : found->second;
}

float Statement::number(const std::string& key, float otherwise) const {
    return has(key) ? parse_number(option(key)) : otherwise;
}

// Takes out one occurrence only, so a word written twice is still caught by a later
// no_more_words().
bool Statement::flag(const std::string& word) {
    auto found = std::find(words.begin(), words.end(), word);
    if (found == words.end())
        return false;
    words.erase(found);
    return true;
}

// Checks the options only; plain words are the business of no_more_words().
void Statement::allow(std::initializer_list<const char*> keys) const {
    for (const auto& entry : options) {
        bool listed = std::any_of(keys.begin(), keys.end(),
                                  [&](const char* key) { return entry.first == key; });
        if (!listed)
            throw std::invalid_argument("unknown option '" + entry.first + "'");
    }
}

void Statement::no_more_words() const {
    if (!words.empty())
        throw std::invalid_argument("unexpected '" + words.front() + "'");
}

Statement parse_statement(const std::string& line) {
    Statement statement;
    std::istringstream in(line);
    std::string word;
    std::vector<std::string> words;
    while (in >> word)
        words.push_back(word);
    if (words.empty() || words[0][0] == '#')
        return statement;
    // The second word is the name even when it contains "=", so a statement that starts with an
    // option needs its words rearranged by the caller.
    statement.keyword = words[0];
    if (words.size() > 1)
        statement.name = words[1];
    for (size_t i = 2; i < words.size(); ++i) {
        statement.all.push_back(words[i]);
        // Splits at the first "=": "a=b=c" is key "a" with value "b=c", and "a=" is present with
        // an empty value. A word that begins with "=" has no key and stays a plain word, as does
        // "==" in an expression.
        size_t equals = words[i].find('=');
        if (equals == std::string::npos || equals == 0)
            statement.words.push_back(words[i]);
        else
            statement.options[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return statement;
}

void for_each_statement(const std::string& text,
                        const std::function<void(Statement& statement, int line)>& handle) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        try {
            Statement statement = parse_statement(line);
            if (!statement.keyword.empty())
                handle(statement, number);
        } catch (const std::invalid_argument& error) {
            // Only std::invalid_argument gains the line number; other exceptions pass through
            // unchanged. Reading stops at the first line that fails.
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
}

void each_statement(const std::string& text,
                    const std::function<void(const std::string& keyword,
                                             const std::vector<std::string>& words)>& handle) {
    for_each_statement(text, [&](Statement& statement, int) {
        std::vector<std::string> words;
        // A keyword alone on its line gives an empty list rather than one empty word.
        if (!statement.name.empty())
            words.push_back(statement.name);
        words.insert(words.end(), statement.all.begin(), statement.all.end());
        handle(statement.keyword, words);
    });
}

float number(const std::string& word) {
    float value = parse_number(word);
    if (!std::isfinite(value))
        throw std::invalid_argument("'" + word + "' is not a number");
    return value;
}

uint64_t whole(const std::string& word, uint64_t limit) {
    bool hexadecimal = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(hexadecimal ? word.substr(2) : word, &used, hexadecimal ? 16 : 10);
        // Counts the stripped prefix back in, so that used can be compared with the full length:
        // "0x1F" reads two digits, used becomes 4, and the value is 31.
        if (hexadecimal)
            used += 2;
    } catch (const std::exception&) {
        // Makes a word without digits, or one too large for 64 bits, fail the length check below
        // and get the same message.
        used = 0;
    }
    // The sign has to be tested by hand because stoull accepts "-1" and wraps it to the largest
    // value, which a limit of UINT64_MAX would let through.
    if (used != word.size() || word[0] == '-' || word[0] == '+' || value > limit)
        throw std::invalid_argument("'" + word + "' is not a whole number up to " +
                                    std::to_string(limit));
    return value;
}

} // namespace korvalin::data_writer
