// Fuzz target: lines through one tokenizer, reset between them; words must
// lie inside the buffer and end with a NULL pointer.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <zarn/zarn_print.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string in((const char *)data, size);
    zarn_tokenizer t;
    zarn_tokenizer_init(&t);
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t nl = in.find('\n', pos);
        std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        zarn_tokenizer_reset(&t);
        int rc = zarn_tokenize(&t, line.c_str(), zarn_stdlib_allocator);
        if (rc < 0 || rc > 3)
            abort();
        for (uint32_t i = 0; i < t.count; i++)
            if (t.words[i] < t.buf || t.words[i] >= t.buf_end || !t.words[i][0])
                abort();
        if (t.count && t.words[t.count])
            abort();
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    zarn_tokenizer_release(&t, zarn_stdlib_allocator);
    return 0;
}
