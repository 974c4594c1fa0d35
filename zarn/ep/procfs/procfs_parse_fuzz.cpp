// Fuzz target: the /proc parsers over any text.  The first byte picks the
// parser; the text is copied to a block of its exact size, so a read past
// its end shows.  Keys handed out must be NUL-terminated within their
// bounds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "procfs_parse.h"

using namespace zarn_procfs;

static void check_key(const char *key, size_t max)
{
    if (strnlen(key, max + 1) > max)
        abort();
}

static void cpu_row(void *, const char *key, const cpu_stat *) { check_key(key, cpu_key_max); }

static void net_row(void *, const char *key, const net_device_stats *) { check_key(key, net_key_max); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    size_t len = size - 1;
    std::unique_ptr<char[]> text(new char[len ? len : 1]);
    memcpy(text.get(), data + 1, len);
    switch (data[0] % 5) {
    case 0: {
        loadavg_info la;
        parse_loadavg(text.get(), len, &la);
        break;
    }
    case 1: {
        uptime_info up;
        parse_uptime(text.get(), len, &up);
        break;
    }
    case 2: {
        stat_info st;
        memset(&st, 0, sizeof st);
        parse_stat(text.get(), len, &st, cpu_row, NULL);
        break;
    }
    case 3:
        parse_net_dev(text.get(), len, net_row, NULL);
        break;
    default: {
        mem_info m;
        parse_meminfo(text.get(), len, &m);
        break;
    }
    }
    return 0;
}
