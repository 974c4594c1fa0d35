#include <zarn/zarn_bbuf.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern "C" void bbuf_init(bbuf *b, zarn_allocator *allocator)
{
    b->buf = NULL;
    b->len = 0;
    b->cap = 0;
    b->allocator = allocator;
}

extern "C" zarn_status bbuf_init_cap(bbuf *b, zarn_allocator *allocator, unsigned cap)
{
    bbuf_init(b, allocator);
    if (cap == 0)
        return 0;
    if (!allocator)
        return ZARN_ERR_NOMEM;
    char *p = (char *)allocator->alloc(allocator, cap);
    if (!p)
        return ZARN_ERR_NOMEM;
    b->buf = p;
    b->cap = cap;
    return 0;
}

extern "C" void bbuf_release(bbuf *b)
{
    if (b->allocator)
        b->allocator->free(b->allocator, b->buf);
    b->buf = NULL;
    b->len = 0;
    b->cap = 0;
}

extern "C" zarn_status bbuf_reserve(bbuf *b, size_t n)
{
    uint64_t need = (uint64_t)(unsigned)b->len + n;
    if (need < b->cap)
        return 0;
    if (!b->allocator || need >= INT32_MAX)
        return ZARN_ERR_NOMEM;
    uint64_t c = b->cap ? b->cap : 1;
    while (c <= need)
        c *= 2;
    if (c > UINT32_MAX)
        c = UINT32_MAX;
    char *p = (char *)b->allocator->realloc(b->allocator, b->buf, (size_t)c);
    if (!p)
        return ZARN_ERR_NOMEM;
    b->buf = p;
    b->cap = (unsigned)c;
    return 0;
}

extern "C" zarn_status bbuf_append(bbuf *b, const void *data, size_t n)
{
    zarn_status st = bbuf_reserve(b, n);
    if (st)
        return st;
    if (n)
        memcpy(b->buf + b->len, data, n);
    b->len += (int)n;
    return 0;
}

extern "C" zarn_status bbuf_append_char(bbuf *b, char c)
{
    return bbuf_append(b, &c, 1);
}

extern "C" zarn_status bbuf_append_str(bbuf *b, const char *s)
{
    return bbuf_append(b, s, strlen(s));
}

extern "C" zarn_status bbuf_printf(bbuf *b, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(NULL, 0, format, ap);
    va_end(ap);
    if (n < 0)
        return ZARN_ERR_LOGIC;
    // The formatter writes the NUL too, which the reserve rule leaves room for.
    zarn_status st = bbuf_reserve(b, (size_t)n);
    if (st)
        return st;
    va_start(ap, format);
    vsnprintf(b->buf + b->len, b->cap - (unsigned)b->len, format, ap);
    va_end(ap);
    b->len += n;
    return 0;
}

extern "C" zarn_status bbuf_terminate(bbuf *b)
{
    zarn_status st = bbuf_reserve(b, 0);
    if (st)
        return st;
    b->buf[b->len] = '\0';
    return 0;
}
