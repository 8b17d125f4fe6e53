/*
 * A recursive descent parser that emits postfix words while it reads. Expression, term, unary and
 * primary each let the deeper level emit the operands first and then append their own operator
 * word, so no syntax tree is built. The position at_ and the list words_ are shared by all levels:
 * a level starts at at_ and leaves it just after what it took. Errors leave by exception, so a
 * partial program is not returned.
 */
#include "tools/data_writer/expression_assembler.h"

#include "tools/data_writer/put_bytes.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// The upper twelve bits give the kind of word, the lower twenty the operator or variable number.
// Read as floats these patterns are infinity or NaN, so a finite constant can stand in the same
// list as its plain bits.
constexpr uint32_t operator_word = 0x7F800000u;
constexpr uint32_t variable_word = 0x7F900000u;
constexpr uint32_t end_word = 0x7FA00000u;

struct Function {
    const char* name;
    uint32_t op;
    size_t arguments;
};

constexpr Function functions[] = {
    {"sin", 6, 1},
    {"cos", 7, 1},
    {"abs", 8, 1},
    {"window", 9, 2},
    {"window_product", 10, 4},
    {"triangle", 11, 4},
    {"triangle_product", 12, 8},
};

class Assembler {
public:
    Assembler(const std::string& text, const std::vector<std::string>& variables)
        : text_(text), variables_(variables) {}

    // With a as variable 0, "-2*a+3" gives 0xC0000000, 0x7F900000, 0x7F800002, 0x40400000,
    // 0x7F800000 and the end word.
    std::vector<uint32_t> run() {
        expression();
        skip_blanks();
        if (at_ < text_.size())
            fail("unexpected '" + text_.substr(at_, 1) + "'");
        words_.push_back(end_word);
        return words_;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::invalid_argument("expression '" + text_ + "': " + why);
    }

    void skip_blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }

    bool take(char c) {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c))
            fail(std::string("'") + c + "' expected");
    }

    void constant(float value) {
        uint32_t bits = float_bits(value);
        uint32_t kind = bits & 0xFFF00000u;
        // A literal too large for a float, such as 1e99, arrives here as infinity and is refused;
        // its bits would read as an operator word.
        if (!std::isfinite(value) || kind == operator_word || kind == variable_word ||
            kind == end_word)
            fail("a constant that is not a finite number");
        words_.push_back(bits);
    }

    // The operator follows each right operand at once, which groups from the left: a-b-c becomes
    // a, b, minus, c, minus.
    void expression() {
        term();
        for (;;) {
            if (take('+')) {
                term();
                words_.push_back(operator_word | 0);
            } else if (take('-')) {
                term();
                words_.push_back(operator_word | 1);
            } else {
                return;
            }
        }
    }

    void term() {
        unary();
        for (;;) {
            if (take('*')) {
                unary();
                words_.push_back(operator_word | 2);
            } else if (take('/')) {
                unary();
                words_.push_back(operator_word | 3);
            } else {
                return;
            }
        }
    }

    void unary() {
        if (!take('-')) {
            primary();
            return;
        }
        // Only a literal directly after the minus is folded. For -a the operand comes first and
        // operator 4 negates it; --2 becomes the constant -2 followed by operator 4.
        skip_blanks();
        if (at_ < text_.size() &&
            (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.')) {
            constant(-number());
            return;
        }
        unary();
        words_.push_back(operator_word | 4);
    }

    float number() {
        const char* start = text_.c_str() + at_;
        char* end = nullptr;
        float value = std::strtof(start, &end);
        // A lone "." passes the callers' test for a number but converts to nothing, so it is
        // caught here.
        if (end == start)
            fail("a number expected");
        at_ += size_t(end - start);
        return value;
    }

    void primary() {
        skip_blanks();
        if (at_ >= text_.size())
            fail("it ends too soon");
        char c = text_[at_];
        if (take('(')) {
            expression();
            expect(')');
            return;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            constant(number());
            return;
        }
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_')
            fail("unexpected '" + std::string(1, c) + "'");
        size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
            ++at_;
        std::string name = text_.substr(start, at_ - start);
        // The bracket is looked for before the variables are searched, so a variable named sin
        // still works where no bracket follows.
        if (take('(')) {
            call(name);
            return;
        }
        for (size_t i = 0; i < variables_.size(); ++i) {
            if (variables_[i] == name) {
                words_.push_back(variable_word | uint32_t(i));
                return;
            }
        }
        fail("no variable '" + name + "'");
    }

    void call(const std::string& name) {
        for (const Function& f : functions) {
            if (name != f.name)
                continue;
            // The table's count drives the parse: too few arguments fail at the missing comma, too
            // many at the missing closing bracket.
            for (size_t i = 0; i < f.arguments; ++i) {
                if (i != 0)
                    expect(',');
                expression();
            }
            expect(')');
            words_.push_back(operator_word | f.op);
            return;
        }
        fail("no function '" + name + "'");
    }

    const std::string& text_;
    const std::vector<std::string>& variables_;
    size_t at_ = 0;
    std::vector<uint32_t> words_;
};

} // namespace

std::vector<uint32_t> assemble_expression(const std::string& text,
                                          const std::vector<std::string>& variables) {
    // Keeps every variable index within the twenty bits below the kind, so it cannot change the
    // kind.
    if (variables.size() > 0xFFFFFu)
        throw std::invalid_argument("more variables than a program can name");
    return Assembler(text, variables).run();
}

} // namespace korvalin::data_writer
