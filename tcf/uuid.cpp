#include "tcf_uuid.h"

#include <string.h>
#include <uuid/uuid.h>

extern "C" void create_uuid(char *buf, size_t size)
{
    if (!buf || size == 0)
        return;
    uuid_t id;
    char text[37];
    uuid_generate(id);
    uuid_unparse(id, text);
    size_t n = strlen(text);
    if (n >= size)
        n = size - 1;
    memcpy(buf, text, n);
    buf[n] = 0;
}
