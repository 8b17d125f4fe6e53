#include "foundation/config/sjson_reader.h"

#include "foundation/io/input_archive.h"
#include "foundation/text/string_helpers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace korvalin {

namespace {

constexpr const char* end_looking_for = "Reached end while looking for character %c";
constexpr const char* did_not_match = "Character %c did not match expectation %c";
constexpr const char* end_of_string = "Reached end of string while parsing";
constexpr const char* expected_digit = "Expected number between 1 and 9";
constexpr const char* unexpected = "Unexpected character";
constexpr const char* out_of_memory = "Out of memory";
constexpr u32 report_line_bytes = 80;
// What is left of a report for its message: the fixed words, a line number of up to 11 characters,
// the line and the NUL take the rest.
constexpr int report_message_bytes = 2048 - 26 - 11 - int(report_line_bytes) - 1;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// 10^-k for the places of a fraction, as the nearest doubles.
double negative_power_of_ten(u32 k) {
    static const double table[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                   1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                   1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    return k < sizeof table / sizeof table[0] ? table[k] : std::pow(10.0, -double(k));
}

class Parser {
public:
    Parser(TextRange input, Allocator& allocator)
        : start_(input.data), end_(input.data + input.length), p_(input.data), scratch_(allocator),
          pending_(allocator) {}

    bool parse_root(ConfigValue& output) {
        if (end_ - p_ >= 3 && u8(p_[0]) == 0xef && u8(p_[1]) == 0xbb && u8(p_[2]) == 0xbf)
            p_ += 3;
        if (!skip_whitespace())
            return false;
        if (p_ == end_)
            return true;
        if (*p_ == '{')
            return parse_object(output);
        if (*p_ == '[')
            return parse_array(output);

        // The braces of the top-level object may be left out: members run to the end.
        output.make_object();
        ConfigObject* object = output.object();
        if (!object)
            return fail(p_, out_of_memory);
        depth_ = 1;
        for (;;) {
            if (!parse_member(*object, 0) || !skip_whitespace()) {
                settle(*object, 0);
                return false;
            }
            if (p_ == end_)
                return settle(*object, 0) || fail(p_, out_of_memory);
        }
    }

    void make_report(SjsonReport& report) const {
        u32 line = 1;
        const char* line_start = start_;
        for (const char* c = start_; c < error_at_; ++c) {
            if (*c == '\n') {
                ++line;
                line_start = c + 1;
            }
        }
        const char* line_end = error_at_;
        while (line_end < end_ && *line_end != '\n' && *line_end != 0)
            ++line_end;
        char line_text[report_line_bytes + 1];
        u32 n = u32(line_end - line_start);
        if (n > report_line_bytes)
            n = report_line_bytes;
        std::memcpy(line_text, line_start, n);
        line_text[n] = 0;

        report.line = line;
        report.column = u32(error_at_ - line_start) + 1;
        // A long message is cut so that the offending line always fits.
        std::snprintf(report.text, sizeof report.text, "Parse error '%.*s' at line %i:\n\n%s",
                      report_message_bytes, message_, i32(line), line_text);
    }

private:
    bool fail(const char* at, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(message_, sizeof message_, format, arguments);
        va_end(arguments);
        error_at_ = at;
        return false;
    }

    // Blanks, line breaks, commas and comments; an unterminated block comment runs to the end.
    bool skip_whitespace() {
        while (p_ < end_) {
            char c = *p_;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
                ++p_;
                continue;
            }
            if (c != '/')
                return true;
            if (end_ - p_ >= 2 && p_[1] == '/') {
                const void* line_feed = std::memchr(p_, '\n', u64(end_ - p_));
                p_ = line_feed ? static_cast<const char*>(line_feed) + 1 : end_;
            } else if (end_ - p_ >= 2 && p_[1] == '*') {
                // The search starts at the comment's own slash, so "/*/" is a whole comment.
                const char* close = p_ + 1;
                while (close + 1 < end_ && !(close[0] == '*' && close[1] == '/'))
                    ++close;
                p_ = close + 1 < end_ ? close + 2 : end_;
            } else {
                return fail(p_, "Bad comment");
            }
        }
        return true;
    }

    bool enter(const char* at) {
        if (++depth_ <= sjson_max_depth)
            return true;
        return fail(at, "Nested deeper than %u arrays and objects", sjson_max_depth);
    }

    bool parse_value(ConfigValue& value) {
        if (!skip_whitespace())
            return false;
        if (p_ == end_)
            return fail(p_, unexpected);
        char c = *p_;
        if (c == '"') {
            bool triple = end_ - p_ >= 3 && p_[1] == '"' && p_[2] == '"';
            if (!(triple ? parse_triple_quoted() : parse_quoted_string()))
                return false;
            value.set_string(text_, text_length_);
            return true;
        }
        if ((c == 'i' || c == 'n') && parse_non_finite(value, false))
            return true;
        if (c == '-' || is_digit(c))
            return parse_number(value);
        if (c == '[')
            return parse_array(value);
        if (c == '{')
            return parse_object(value);
        if (c == 't') {
            value.set_bool(true);
            return parse_literal("true");
        }
        if (c == 'f') {
            value.set_bool(false);
            return parse_literal("false");
        }
        if (c == 'n') {
            value.reset();
            return parse_literal("null");
        }
        return fail(p_, unexpected);
    }

    bool parse_literal(const char* word) {
        for (; *word; ++word, ++p_) {
            if (p_ == end_)
                return fail(p_, end_looking_for, *word);
            if (*p_ != *word)
                return fail(p_, did_not_match, *p_, *word);
        }
        return true;
    }

    // Takes the opening bracket of an array or object that value has just become.
    bool open(const void* made) {
        if (!made)
            return fail(p_, out_of_memory);
        if (!enter(p_))
            return false;
        ++p_;
        return skip_whitespace();
    }

    // Takes the closing bracket when it is next.
    bool closes(char bracket) {
        if (p_ == end_ || *p_ != bracket)
            return false;
        ++p_;
        --depth_;
        return true;
    }

    bool parse_object(ConfigValue& value) {
        value.make_object();
        ConfigObject* object = value.object();
        if (!open(object))
            return false;
        u32 first = pending_.size();
        for (;;) {
            if (closes('}'))
                return settle(*object, first) || fail(p_, out_of_memory);
            if (!parse_member(*object, first) || !skip_whitespace()) {
                // The caller keeps only whole values, but the top level keeps its whole members.
                settle(*object, first);
                return false;
            }
        }
    }

    bool parse_array(ConfigValue& value) {
        value.make_array();
        Array<ConfigValue>* array = value.array();
        if (!open(array))
            return false;
        if (closes(']'))
            return true;
        for (;;) {
            u32 n = array->size();
            array->resize(n + 1);
            if (array->size() != n + 1)
                return fail(p_, out_of_memory);
            // An element that fails is dropped: the caller keeps only whole elements.
            if (!parse_value((*array)[n])) {
                array->pop_back();
                return false;
            }
            if (!skip_whitespace())
                return false;
            if (closes(']'))
                return true;
        }
    }

    // key, separator, value. The members of an object wait in pending_, from index first on,
    // until it closes (see settle); once it has a node's worth they go into its tree, and the
    // members after them are parsed straight into theirs.
    bool parse_member(ConfigObject& object, u32 first) {
        if (!parse_key() || !skip_whitespace())
            return false;
        if (p_ == end_)
            return fail(p_, end_looking_for, '=');
        if (*p_ != ':' && *p_ != '=')
            return fail(p_, did_not_match, *p_, '=');
        ++p_;
        if (!skip_whitespace())
            return false;

        if (object.empty())
            return parse_pending_member(object, first);
        u32 before = object.size();
        ConfigObjectIterator member = object.find_or_insert(key_c_str());
        if (member == object.end())
            return fail(p_, out_of_memory);
        if (object.size() == before) {
            // A duplicate is reported where its value ends, so the value is read first.
            ConfigValue ignored(object.allocator());
            if (!parse_value(ignored))
                return false;
            return fail(p_, "Object already has key '%s'.", member->key.c_str());
        }
        if (!parse_value(member->value)) {
            // A member that fails is dropped: the caller keeps only whole members.
            object.erase(member);
            return false;
        }
        return true;
    }

    ConfigObjectEntry& pending(u32 i) {
        return *std::launder(reinterpret_cast<ConfigObjectEntry*>(pending_.data() + i));
    }

    // The key, with the member's value read into a value of its own (a nested object adds to
    // pending_, which may move), then sorted in among the waiting members of its object.
    bool parse_pending_member(ConfigObject& object, u32 first) {
        u32 top = pending_.size();
        if (!pending_.resize(top + 1))
            return fail(p_, out_of_memory);
        // The key ends at its first NUL, as the C string a tree key is.
        u32 key_length = text_length_;
        if (const void* nul = std::memchr(text_, 0, key_length))
            key_length = u32(static_cast<const char*>(nul) - text_);
        new (static_cast<void*>(pending_.data() + top))
            ConfigObjectEntry(object.allocator(), text_, key_length);
        ConfigValue value(object.allocator());
        if (!parse_value(value)) {
            drop_pending(top);
            return false;
        }
        // Texts the writers made come sorted, so the search starts from the last key.
        const char* key = pending(top).key.c_str();
        u32 at = top;
        int order = -1;
        while (at > first && (order = ConfigObjectTraits::compare(pending(at - 1), key)) > 0)
            --at;
        if (at > first && order == 0) {
            // A duplicate is reported where its value ends, so the value is read first.
            fail(p_, "Object already has key '%s'.", key);
            drop_pending(top);
            return false;
        }
        pending(top).value.swap(value);
        if (at != top) {
            ConfigObject::Slot entry = pending_[top];
            std::memmove(static_cast<void*>(pending_.data() + at + 1),
                         static_cast<const void*>(pending_.data() + at),
                         u64(top - at) * sizeof(ConfigObject::Slot));
            pending_[at] = entry;
        }
        if (pending_.size() - first == ConfigObject::order - 1)
            return settle(object, first) || fail(p_, out_of_memory);
        return true;
    }

    // Moves the members waiting from index first on into the object's tree. Objects smaller than
    // a node (nearly all) are made in one allocation of the right size, instead of growing their
    // entries one member at a time. False, with the members freed, when there is no memory.
    bool settle(ConfigObject& object, u32 first) {
        bool taken = object.take_sorted(pending_.data() + first, pending_.size() - first);
        if (taken)
            pending_.resize(first);
        else
            drop_pending(first);
        return taken;
    }

    void drop_pending(u32 first) {
        for (u32 i = first; i < pending_.size(); ++i)
            pending(i).~ConfigObjectEntry();
        pending_.resize(first);
    }

    // The key text, NUL-terminated, for a search of the tree.
    const char* key_c_str() {
        if (text_ != scratch_.data()) {
            scratch_.clear();
            scratch_.append_bytes(text_, text_length_);
        }
        return scratch_.c_str();
    }

    // A quoted key, or a bare one: everything up to a blank, tab, line feed, ':' or '='.
    bool parse_key() {
        if (p_ < end_ && *p_ == '"')
            return parse_quoted_string();
        const char* first = p_;
        while (p_ < end_ && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' && *p_ != ':' && *p_ != '=')
            ++p_;
        if (p_ == end_)
            return fail(p_, end_of_string);
        set_text(first, u32(p_ - first));
        return true;
    }

    void set_text(const char* text, u32 length) {
        text_ = text;
        text_length_ = length;
    }

    // A text without escapes is taken where it stands; one with escapes is built in scratch_.
    bool parse_quoted_string() {
        ++p_;
        scratch_.clear();
        for (bool escaped = false;; escaped = true) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\')
                ++p_;
            if (p_ < end_ && *p_ == '"' && !escaped) {
                set_text(run, u32(p_++ - run));
                return true;
            }
            scratch_.append_bytes(run, u32(p_ - run));
            if (p_ == end_)
                return fail(p_, end_of_string);
            if (*p_ == '"') {
                ++p_;
                set_text(scratch_.data() ? scratch_.data() : "", scratch_.size());
                return true;
            }
            if (++p_ == end_)
                return fail(p_, end_of_string);
            char escape = *p_++;
            char c;
            switch (escape) {
            case '"':
            case '/':
            case '\\':
                c = escape;
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'u': {
                if (end_ - p_ < 4)
                    return fail(end_, end_of_string);
                // Only the leading hexadecimal digits of the four characters count; with none
                // the escape adds nothing.
                char hex[5] = {p_[0], p_[1], p_[2], p_[3], 0};
                unsigned code_point = 0;
                if (std::sscanf(hex, "%x", &code_point) != 1)
                    code_point = 0;
                p_ += 4;
                if (code_point != 0) {
                    char bytes[4];
                    scratch_.append_bytes(bytes, u32(utf8_encode(code_point, bytes) - bytes));
                }
                continue;
            }
            default:
                return fail(p_ - 1, "Unknown escape character");
            }
            scratch_.append_bytes(&c, 1);
        }
    }

    // Verbatim up to three quotes that no fourth follows, so a text may end in quotes.
    bool parse_triple_quoted() {
        p_ += 3;
        const char* first = p_;
        for (;;) {
            if (end_ - p_ < 3)
                return fail(p_, "Reached end of data while parsing");
            if (p_[0] == '"' && p_[1] == '"' && p_[2] == '"' && (end_ - p_ == 3 || p_[3] != '"')) {
                set_text(first, u32(p_ - first));
                p_ += 3;
                return true;
            }
            ++p_;
        }
    }

    // The writers print a float that is no finite number as "inf" or "nan", with a '-' when
    // negative; reading those words back keeps a saved file readable. Only the whole word counts:
    // anything else reads (or fails) as before.
    bool parse_non_finite(ConfigValue& value, bool negative) {
        f32 number;
        if (end_ - p_ >= 3 && std::memcmp(p_, "inf", 3) == 0)
            number = std::numeric_limits<f32>::infinity();
        else if (end_ - p_ >= 3 && std::memcmp(p_, "nan", 3) == 0)
            number = std::numeric_limits<f32>::quiet_NaN();
        else
            return false;
        p_ += 3;
        config_value_set_number(value, negative ? -number : number);
        return true;
    }

    // An integral number that fits 32 bits is an integer; anything else a float. Digits are
    // accumulated in 64 bits; those past 10^17 scale the value instead of overflowing it.
    bool parse_number(ConfigValue& value) {
        bool negative = *p_ == '-';
        if (negative && ++p_ == end_)
            return fail(p_, end_of_string);
        if (negative && parse_non_finite(value, true))
            return true;

        u64 integer = 0;
        i64 extra_digits = 0;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            for (; p_ < end_ && is_digit(*p_); ++p_) {
                if (integer < 100000000000000000ull)
                    integer = integer * 10 + u64(*p_ - '0');
                else
                    ++extra_digits;
            }
        } else {
            return fail(p_, expected_digit);
        }

        double fraction = 0.0;
        if (p_ < end_ && *p_ == '.') {
            if (++p_ == end_ || !is_digit(*p_))
                return fail(p_, expected_digit);
            for (u32 place = 1; p_ < end_ && is_digit(*p_); ++p_, ++place)
                fraction += (*p_ - '0') * negative_power_of_ten(place);
        }

        i64 exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool negative_exponent = false;
            if (p_ < end_ && (*p_ == '-' || *p_ == '+'))
                negative_exponent = *p_++ == '-';
            if (p_ == end_ || !is_digit(*p_))
                return fail(p_, expected_digit);
            for (; p_ < end_ && is_digit(*p_); ++p_)
                if (exponent < 100000)
                    exponent = exponent * 10 + (*p_ - '0');
            if (negative_exponent)
                exponent = -exponent;
        }

        u64 limit = negative ? 2147483648ull : 2147483647ull;
        if (fraction == 0.0 && exponent == 0 && extra_digits == 0 && integer <= limit) {
            value.set_int(i32(negative ? -i64(integer) : i64(integer)));
            return true;
        }
        double mantissa = double(integer) + fraction;
        if (extra_digits != 0)
            mantissa = double(integer) * std::pow(10.0, double(extra_digits));
        if (negative)
            mantissa = -mantissa;
        double number = mantissa == 0.0 ? mantissa : std::pow(10.0, double(exponent)) * mantissa;
        config_value_set_number(value, f32(number));
        return true;
    }

    const char* start_;
    const char* end_;
    const char* p_;
    // The text of the key or string just read: in the input, or in scratch_ when escapes made it.
    const char* text_ = "";
    u32 text_length_ = 0;
    StringBuilder scratch_;
    // Members read but not yet in their object: for each open object, its own run, sorted by key.
    PodArray<ConfigObject::Slot> pending_;
    u32 depth_ = 0;
    const char* error_at_ = nullptr;
    char message_[2048] = {};
};

} // namespace

const char* sjson_parse(TextRange input, ConfigValue& output, SjsonReport& report) {
    if (input.length == 0)
        return nullptr;
    Parser parser(input, output.allocator());
    if (parser.parse_root(output))
        return nullptr;
    parser.make_report(report);
    return report.text;
}

bool read_stream_to_string(InputArchive& archive, String& text) {
    u64 size = archive.bytes_left();
    // The String counts its NUL in a u32.
    if (size >= 0xffffffffull || !text.bytes().resize(u32(size) + 1)) {
        text.clear();
        return false;
    }
    if (!archive.read(text.data(), size)) {
        text.clear();
        return false;
    }
    text.data()[size] = '\0';
    return true;
}

} // namespace korvalin
