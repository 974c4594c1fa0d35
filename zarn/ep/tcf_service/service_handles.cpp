// Handles: "AC<n>" names a configuration and "EP<n>" an instance by the
// decimal address of its object, valid only while such an object exists.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_lock.h>

#include "service.h"

void config_handle_write(OutputStream *out, const char *prefix, const void *object)
{
    char buf[64];
    // unsigned long is as wide as a pointer on both ABIs.
    snprintf(buf, sizeof buf, "%s%lu", prefix, (unsigned long)(uintptr_t)object);
    json_write_string(out, buf);
}

int config_handle_parse(const char *prefix, const char *text, unsigned long *addr)
{
    size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0)
        return 0;
    const char *digits = text + n;
    // strtoul alone would take white space and a sign.
    if (!isdigit((unsigned char)*digits))
        return 0;
    errno = 0;
    char *end;
    unsigned long v = strtoul(digits, &end, 10);
    if (errno == ERANGE)
        return 0;
    *addr = v;
    return 1;
}

zarn_instrument *config_find(unsigned long addr)
{
    zarn_assert(zarn_islocked());
    void *it;
    for (zarn_instrument *i = zarn_instrument_iter_first(&it); i; i = zarn_instrument_iter_next(&it))
        if ((unsigned long)(uintptr_t)i == addr)
            return i;
    return nullptr;
}

zarn_ep_inst *config_find_inst(zarn_instrument *instrument, unsigned long addr)
{
    void *it;
    for (zarn_ep_inst *e = zarn_ep_inst_iter_first(instrument, &it); e; e = zarn_ep_inst_iter_next(&it))
        if ((unsigned long)(uintptr_t)e == addr)
            return e;
    return nullptr;
}
