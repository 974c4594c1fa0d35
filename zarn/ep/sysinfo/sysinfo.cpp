// zarn_sysinfo_get and zarn_sysinfo_free: the uname texts of a
// zarn_sysinfo record, on the allocator of its properties' namespace.
#include <string.h>
#include <sys/utsname.h>

#include <zarn/zarn_status.h>
#include <zarn/zarn_sysinfo.h>

namespace {

zarn_allocator *texts_allocator(const zarn_sysinfo *info)
{
    if (!info->properties.type)
        return NULL;
    zarn_type *row = zarn_dict_elem_type(info->properties.type);
    return row ? zarn_type_allocator(row) : NULL;
}

// utsname fields are fixed arrays; the copy stops at the array's end even
// without a NUL in it.
template <size_t N>
char *copy_text(zarn_allocator *a, const char (&field)[N])
{
    size_t n = strnlen(field, N);
    char *p = static_cast<char *>(a->alloc(a, n + 1));
    if (p) {
        memcpy(p, field, n);
        p[n] = '\0';
    }
    return p;
}

void free_text(zarn_allocator *a, char **p)
{
    if (*p && a)
        a->free(a, *p);
    *p = NULL;
}

} // namespace

extern "C" int zarn_sysinfo_get(zarn_sysinfo *info)
{
    if (!info)
        return ZARN_ERR_LOGIC;
    info->sysname = info->release = info->version = NULL;
    zarn_allocator *a = texts_allocator(info);
    struct utsname u;
    if (!a || uname(&u) != 0)
        return 0;
    info->sysname = copy_text(a, u.sysname);
    info->release = copy_text(a, u.release);
    info->version = copy_text(a, u.version);
    return 0;
}

extern "C" void zarn_sysinfo_free(zarn_sysinfo *info)
{
    if (!info)
        return;
    zarn_allocator *a = texts_allocator(info);
    free_text(a, &info->sysname);
    free_text(a, &info->release);
    free_text(a, &info->version);
}
