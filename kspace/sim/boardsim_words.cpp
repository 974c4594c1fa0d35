// Splitting a boardsim line into words (see boardsim_words.h).
#include "boardsim_words.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace boardsim {

bool is_name(const std::string &s)
{
    if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_'))
            return false;
    return true;
}

// Expands the reference at line[*i] (a '$'), appending to *cur.
static bool expand(const std::string &line, size_t *i, const Lookup &vars, std::string *cur, std::string *err)
{
    size_t j = *i + 1;
    if (j < line.size() && line[j] == '$') {
        *cur += '$';
        *i = j + 1;
        return true;
    }
    std::string name;
    if (j < line.size() && line[j] == '{') {
        size_t close = line.find('}', j);
        if (close == std::string::npos) {
            *err = "unterminated ${";
            return false;
        }
        name = line.substr(j + 1, close - j - 1);
        j = close + 1;
    } else {
        size_t k = j;
        while (k < line.size() && (isalnum((unsigned char)line[k]) || line[k] == '_'))
            k++;
        name = line.substr(j, k - j);
        j = k;
    }
    if (!is_name(name)) {
        *err = "bad variable reference after $ (use $NAME, ${NAME} or $$)";
        return false;
    }
    std::string v;
    if (!vars || !vars(name, &v)) {
        *err = "undefined variable " + name;
        return false;
    }
    *cur += v;
    *i = j;
    return true;
}

bool split_words(const std::string &line, const Lookup &vars, std::vector<Word> *out, std::string *err)
{
    out->clear();
    size_t i = 0, total = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            i++;
            continue;
        }
        if (c == '#')
            break;
        Word w;
        bool in_quote = false;
        while (i < line.size()) {
            c = line[i];
            if (!in_quote && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
                break;
            if (c == '"') {
                in_quote = !in_quote;
                w.quoted = true;
                i++;
            } else if (c == '$') {
                if (!expand(line, &i, vars, &w.text, err))
                    return false;
            } else if (c == '\\' && in_quote) {
                if (i + 1 >= line.size()) {
                    *err = "backslash at the end of a quoted word";
                    return false;
                }
                char e = line[i + 1];
                switch (e) {
                case '"':
                case '\\':
                case '$':
                    w.text += e;
                    break;
                case 'n':
                    w.text += '\n';
                    break;
                case 't':
                    w.text += '\t';
                    break;
                default:
                    *err = std::string("unknown escape \\") + e;
                    return false;
                }
                i += 2;
            } else {
                w.text += c;
                i++;
            }
            if (w.text.size() > kMaxText) {
                *err = "line too long after expansion";
                return false;
            }
        }
        if (in_quote) {
            *err = "unterminated quote";
            return false;
        }
        total += w.text.size();
        if (total > kMaxText) {
            *err = "line too long after expansion";
            return false;
        }
        out->push_back(std::move(w));
    }
    return true;
}

bool parse_number(const std::string &s, int64_t *v)
{
    if (s.empty() || s.size() > 40)
        return false;
    char *end = nullptr;
    errno = 0;
    if (s[0] == '-') {
        long long x = strtoll(s.c_str(), &end, 0);
        *v = x;
    } else {
        if (!isdigit((unsigned char)s[0]))
            return false;
        unsigned long long x = strtoull(s.c_str(), &end, 0);
        *v = (int64_t)x;
    }
    return errno == 0 && end && *end == 0;
}

bool parse_hex(const std::string &s, std::vector<uint8_t> *out, std::vector<bool> *wild)
{
    if (s.size() % 2)
        return false;
    for (size_t k = 0; k < s.size(); k += 2) {
        std::string b = s.substr(k, 2);
        if (wild && (b == ".." || b == "xx" || b == "??")) {
            out->push_back(0);
            wild->push_back(true);
            continue;
        }
        if (!isxdigit((unsigned char)b[0]) || !isxdigit((unsigned char)b[1]))
            return false;
        out->push_back((uint8_t)strtoul(b.c_str(), nullptr, 16));
        if (wild)
            wild->push_back(false);
    }
    return true;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

} // namespace boardsim
