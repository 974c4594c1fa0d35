// Kernel symbols from /proc/kallsyms and System.map files.  Addresses are
// read as 64-bit numbers: a 32-bit conversion saturates every address of a
// 64-bit kernel.
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zarn/zarn_linux_trace.h>

#include "linux_trace_internal.h"

namespace {

std::string kallsyms_path() { return std::string(lt_proc_root()) + "/kallsyms"; }

// One "address type name[\tmodule]" line; false when it does not match.
// The record keeps 127 bytes of the name; *full and *full_len give it
// whole, as names may be longer.
bool parse_symbol(const char *line, kernel_symbol *s, const char **full = nullptr, size_t *full_len = nullptr)
{
    int at = 0, used = 0;
    memset(s, 0, sizeof *s);
    if (sscanf(line, "%" SCNx64 " %c %n%127s%n", &s->address, &s->type, &at, s->name, &used) < 3)
        return false;
    // the rest of a longer name, up to its module's tab
    used += (int)strcspn(line + used, " \t\n");
    if (full) {
        *full = line + at;
        *full_len = (size_t)(used - at);
    }
    if (line[used] == '\t' && sscanf(line + used, "%59s", s->module) != 1)
        return false;
    return true;
}

int by_address(const void *a, const void *b)
{
    uint64_t x = static_cast<const kernel_symbol *>(a)->address, y = static_cast<const kernel_symbol *>(b)->address;
    return x < y ? -1 : x > y;
}

} // namespace

int lt_kernel_symbols_read_file(zarn_allocator *a, FILE *f, kernel_symbol **out)
{
    *out = nullptr;
    char *line = nullptr;
    size_t cap = 0;
    size_t n = 0, capacity = 0;
    kernel_symbol *syms = nullptr;
    while (getline(&line, &cap, f) >= 0) {
        kernel_symbol s;
        if (!parse_symbol(line, &s))
            break;
        if (n == capacity) {
            size_t nc = capacity ? capacity * 2 : 1024;
            auto *p = static_cast<kernel_symbol *>(a->realloc(a, syms, nc * sizeof(kernel_symbol)));
            if (!p) {
                lt_report(LT_PLAIN, "Error allocating buffer for reading kernel symbols (%zu bytes)\n", nc * sizeof(kernel_symbol));
                if (syms)
                    a->free(a, syms);
                free(line);
                return -1;
            }
            syms = p;
            capacity = nc;
        }
        syms[n++] = s;
    }
    free(line);
    if (n)
        qsort(syms, n, sizeof *syms, by_address);
    *out = syms;
    return (int)n;
}

int lt_kernel_symbols_read(zarn_allocator *a, kernel_symbol **out)
{
    std::string path = kallsyms_path();
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        lt_report(LT_PLAIN, "Error opening \"%s\": %s\n", path.c_str(), strerror(errno));
        *out = nullptr;
        return -1;
    }
    int n = lt_kernel_symbols_read_file(a, f, out);
    if (fclose(f) != 0)
        lt_report(LT_PLAIN, "Failed to close \"%s\": %s", path.c_str(), strerror(errno));
    return n;
}

extern "C" {

int kernel_symbols_read_file(FILE *f, kernel_symbol **out)
{
    return lt_kernel_symbols_read_file(zarn_stdlib_allocator, f, out);
}

int kernel_symbols_read(kernel_symbol **out) { return lt_kernel_symbols_read(zarn_stdlib_allocator, out); }

int kernel_symbol_find(const char *name, uint64_t *address, int64_t *size, const char **path)
{
    static const char *const defaults[] = {"/boot/System.map", "/System.map", "/usr/src/linux/System.map"};
    FILE *f = nullptr;
    const char *used = nullptr;
    if (path && *path && (f = fopen(*path, "r")))
        used = *path;
    for (size_t i = 0; !f && i < 3; i++)
        if ((f = fopen(defaults[i], "r")))
            used = defaults[i];
    if (!f) {
        lt_report(LT_PERROR, "Couldn't open any default System.map files");
        if (path)
            *path = nullptr;
        return 0;
    }
    if (path)
        *path = used;
    char *line = nullptr;
    size_t cap = 0;
    int found = 0;
    while (getline(&line, &cap, f) >= 0) {
        kernel_symbol s;
        const char *full;
        size_t len;
        if (!parse_symbol(line, &s, &full, &len) || len != strlen(name) || memcmp(full, name, len) != 0)
            continue;
        *address = s.address;
        if (size) {
            kernel_symbol next;
            *size = getline(&line, &cap, f) >= 0 && parse_symbol(line, &next) ? (int64_t)(next.address - s.address)
                                                                                : -1;
        }
        found = 1;
        break;
    }
    free(line);
    if (fclose(f) != 0)
        lt_report(LT_PERROR, "Failed to close map file");
    return found;
}

void kernel_symbol_strip_checksum(char *name)
{
    char *u = strrchr(name, '_');
    if (u && u[1] == 'R' && isxdigit((unsigned char)u[2]))
        *u = 0;
}

int kernel_symbol_read_exported(uint32_t n, kernel_symbol *out)
{
    std::string path = kallsyms_path();
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        lt_report(LT_PLAIN, "Error opening \"%s\": %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    char *line = nullptr;
    size_t cap = 0;
    uint32_t k = 0;
    int found = 0;
    while (getline(&line, &cap, f) >= 0) {
        kernel_symbol s;
        if (!parse_symbol(line, &s))
            break;
        if (s.module[0])
            continue;
        if (k++ == n) {
            kernel_symbol_strip_checksum(s.name);
            *out = s;
            found = 1;
            break;
        }
    }
    free(line);
    fclose(f);
    return found;
}

} // extern "C"
