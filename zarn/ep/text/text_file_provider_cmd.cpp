// Splitting one command-file line into command, label and the rest.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "text_cmd.h"

namespace {

const char k_unknown[] = "unknown command: ";
const char k_cannot[] = "cannot parse types: ";
const char k_label[] = "invalid label: ";

bool word_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool word_char(char c) { return isalnum((unsigned char)c) || c == '_'; }
bool blank(char c) { return c && isspace((unsigned char)c); }

size_t word_len(const char *p)
{
    if (!word_start(*p))
        return 0;
    size_t n = 1;
    while (word_char(p[n]))
        n++;
    return n;
}

void error(text_cmd *out, const char *prefix, const char *arg)
{
    out->kind = TEXT_CMD_ERROR;
    out->prefix = prefix;
    out->arg = arg;
}

} // namespace

extern "C" void text_cmd_parse(const char *line, text_cmd *out)
{
    memset(out, 0, sizeof *out);
    if (line[0] == '#') {
        out->kind = TEXT_CMD_SKIP;
        return;
    }
    const char *p = line;
    while (blank(*p))
        p++;
    if (!*p) {
        out->kind = TEXT_CMD_SKIP;
        return;
    }
    size_t n = word_len(p);
    int kind;
    if (n == 4 && !memcmp(p, "type", 4))
        kind = TEXT_CMD_TYPE;
    else if (n == 5 && !memcmp(p, "event", 5))
        kind = TEXT_CMD_EVENT;
    else if (n == 5 && !memcmp(p, "delay", 5))
        kind = TEXT_CMD_DELAY;
    else
        return error(out, k_unknown, p);
    p += n;
    if (!blank(*p))
        return error(out, k_cannot, line);
    while (blank(*p))
        p++;
    if (kind == TEXT_CMD_DELAY) {
        // strtoul takes a sign: a negative delay would wrap to a huge one.
        if (*p == '-' || *p == '+')
            return error(out, k_cannot, line);
        char *end;
        errno = 0;
        unsigned long ms = strtoul(p, &end, 0);
        if (end == p || errno != 0)
            return error(out, k_cannot, line);
        while (blank(*end))
            end++;
        if (*end)
            return error(out, k_cannot, line);
        out->kind = kind;
        out->delay_ms = ms;
        return;
    }
    n = word_len(p);
    if (!n)
        return error(out, k_label, p);
    out->label = p;
    out->label_len = n;
    p += n;
    if (!blank(*p))
        return error(out, k_cannot, line);
    while (blank(*p))
        p++;
    out->kind = kind;
    out->rest = p;
}
