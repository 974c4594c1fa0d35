// Fuzz target: command-file lines through the line splitter; every pointer
// it hands back must lie inside the line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "text_cmd.h"

static void check_inside(const std::string &line, const char *p, size_t n)
{
    const char *b = line.c_str();
    if (p < b || p + n > b + line.size())
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string in((const char *)data, size);
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t nl = in.find('\n', pos);
        std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        line = line.c_str(); // as read: up to the first NUL
        text_cmd c;
        text_cmd_parse(line.c_str(), &c);
        switch (c.kind) {
        case TEXT_CMD_SKIP:
        case TEXT_CMD_DELAY:
            break;
        case TEXT_CMD_TYPE:
        case TEXT_CMD_EVENT:
            if (!c.label_len || !c.rest)
                abort();
            check_inside(line, c.label, c.label_len);
            check_inside(line, c.rest, strlen(c.rest));
            break;
        case TEXT_CMD_ERROR:
            if (!c.prefix || !c.arg)
                abort();
            check_inside(line, c.arg, strlen(c.arg));
            break;
        default:
            abort();
        }
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return 0;
}
