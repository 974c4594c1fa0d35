#include "tcf_alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tcf_trace.h"

// Callers never check for NULL, so running out of memory must stop here.
[[noreturn]] static void out_of_memory(size_t size)
{
    fprintf(stderr, "TCF: cannot allocate %zu bytes\n", size);
    abort();
}

extern "C" void *loc_alloc(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        out_of_memory(size);
    trace(LOG_ALLOC, "loc_alloc(%zu) = %p", size, p);
    return p;
}

extern "C" void *loc_alloc_zero(size_t size)
{
    void *p = calloc(1, size ? size : 1);
    if (!p)
        out_of_memory(size);
    trace(LOG_ALLOC, "loc_alloc_zero(%zu) = %p", size, p);
    return p;
}

extern "C" void *loc_realloc(void *ptr, size_t size)
{
    trace(LOG_ALLOC, "loc_realloc(%p, %zu)", ptr, size);
    void *p = realloc(ptr, size ? size : 1);
    if (!p)
        out_of_memory(size);
    return p;
}

extern "C" char *loc_strdup(const char *s)
{
    return loc_strndup(s, strlen(s));
}

extern "C" char *loc_strndup(const char *s, size_t len)
{
    size_t n = strnlen(s, len);
    char *p = static_cast<char *>(loc_alloc(n + 1));
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

extern "C" void loc_free(const void *ptr)
{
    if (ptr)
        trace(LOG_ALLOC, "loc_free(%p)", ptr);
    free(const_cast<void *>(ptr));
}
