// Words of a boardsim line: blanks separate them, "..." makes one word
// (with \" \\ \n \t \$ escapes), # at the start of a word begins a comment,
// $NAME and ${NAME} take a variable's value and $$ is a dollar sign.
// Numbers are C literals (0x.., 0.., decimal, a leading minus).
#ifndef BOARDSIM_WORDS_H
#define BOARDSIM_WORDS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace boardsim {

struct Word {
    std::string text;
    bool quoted = false;
};

// A variable's value, or false when it is not defined.
using Lookup = std::function<bool(const std::string &name, std::string *value)>;

// Longest line or variable value, after expansion.
constexpr size_t kMaxText = 64 * 1024;

// Splits one line; false with *err set for an unterminated quote, a bad
// escape, an undefined variable or a line past kMaxText.
bool split_words(const std::string &line, const Lookup &vars, std::vector<Word> *out, std::string *err);

bool is_name(const std::string &s);
bool parse_number(const std::string &s, int64_t *v);
// Hex digits, two per byte; "..", "xx" or "??" stand for any byte when
// wild is given (its entries are then true).
bool parse_hex(const std::string &s, std::vector<uint8_t> *out, std::vector<bool> *wild = nullptr);
std::string hex(const uint8_t *p, size_t n);

} // namespace boardsim

#endif
