// /proc/<pid>/maps regions and merged memory maps.  Ends are exclusive, as
// the kernel writes them; addresses are 64-bit on every ABI.
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_linux_trace.h>

#include "linux_trace_internal.h"

namespace {

// Hexadecimal digits up to stop; false on any other character.
bool hex_until(const char **p, char stop, uint64_t *out)
{
    uint64_t v = 0;
    const char *s = *p;
    if (*s == stop)
        return false;
    for (; *s != stop; s++) {
        int c = (unsigned char)*s;
        if (!isxdigit(c))
            return false;
        v = v << 4 | (uint64_t)(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
    }
    *p = s + 1;
    *out = v;
    return true;
}

bool parse_region(const char *line, memory_region *r)
{
    const char *p = line;
    if (!hex_until(&p, '-', &r->start) || !hex_until(&p, ' ', &r->end))
        return false;
    const char *perm_end = strchr(p, ' ');
    if (!perm_end)
        return false;
    r->executable = memchr(p, 'x', (size_t)(perm_end - p)) ? 1 : 0;
    p = perm_end + 1;
    if (!hex_until(&p, ' ', &r->offset))
        return false;
    while (*p && *p != '/' && *p != '[' && *p != '\n')
        p++;
    size_t n = strcspn(p, "\n");
    if (n >= sizeof r->path)
        n = sizeof r->path - 1;
    memcpy(r->path, p, n);
    r->path[n] = 0;
    return true;
}

} // namespace

extern "C" {

int memory_region_get_next(FILE *file, memory_region *region)
{
    memset(region, 0, sizeof *region);
    char *line = nullptr;
    size_t cap = 0;
    // A line of any length is read whole, so its rest is never taken for
    // the next line.
    if (getline(&line, &cap, file) < 0) {
        free(line);
        return 0;
    }
    if (!parse_region(line, region))
        memset(region, 0, sizeof *region);
    free(line);
    return 1;
}

void memory_region_print(FILE *out, const memory_region *r)
{
    fprintf(out, "0x%08" PRIx64 " - 0x%08" PRIx64 "  %d  0x%08" PRIx64 "    %s\n", r->start, r->end,
            (int)r->executable, r->offset, r->path);
}

uint32_t memory_map_count_regions(FILE *file)
{
    rewind(file);
    char *line = nullptr;
    size_t cap = 0;
    uint32_t n = 0;
    while (getline(&line, &cap, file) >= 0)
        n++;
    free(line);
    rewind(file);
    return n;
}

} // extern "C"

int lt_memory_map_read(zarn_allocator *a, FILE *f, memory_map *map)
{
    map->count = 0;
    map->regions = nullptr;
    uint32_t n = memory_map_count_regions(f);
    if (n == 0)
        return 1;
    auto *regions = static_cast<memory_region *>(a->alloc(a, (size_t)n * sizeof(memory_region)));
    if (!regions)
        return 0;
    memset(regions, 0, (size_t)n * sizeof(memory_region));
    uint32_t k = 0;
    memory_region r;
    while (k < n && memory_region_get_next(f, &r)) {
        if (r.start == 0 && r.end == 0)
            continue;
        if (k > 0) {
            memory_region *p = &regions[k - 1];
            // Contiguous in memory and in the file.
            if (r.start == p->end && r.offset == p->offset + (r.start - p->start) && r.executable == p->executable &&
                strcmp(r.path, p->path) == 0) {
                p->end = r.end;
                continue;
            }
        }
        regions[k++] = r;
    }
    map->count = k;
    map->regions = regions;
    return 1;
}

void lt_memory_map_destroy(zarn_allocator *a, memory_map *map)
{
    if (map->regions)
        a->free(a, map->regions);
    map->regions = nullptr;
    map->count = 0;
}

extern "C" {

int memory_map_read(FILE *f, memory_map *map) { return lt_memory_map_read(zarn_stdlib_allocator, f, map); }

int memory_map_get_self(memory_map *map)
{
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f) {
        lt_report(LT_PERROR, "Couldn't open maps file");
        return 0;
    }
    int ok = memory_map_read(f, map);
    fclose(f);
    return ok;
}

const memory_region *memory_map_find_address(const memory_map *map, uint64_t address)
{
    uint32_t lo = 0, hi = map->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const memory_region *r = &map->regions[mid];
        if (address < r->start)
            hi = mid;
        else if (address >= r->end)
            lo = mid + 1;
        else
            return r;
    }
    return nullptr;
}

void memory_map_destroy(memory_map *map) { lt_memory_map_destroy(zarn_stdlib_allocator, map); }

void memory_map_print(FILE *out, const memory_map *map)
{
    fprintf(out, "MAP:\n");
    for (uint32_t i = 0; i < map->count; i++) {
        fprintf(out, "%u:\t", i);
        memory_region_print(out, &map->regions[i]);
    }
    fprintf(out, "\n\n");
}

} // extern "C"
