#include <zarn/zarn_error.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_lock.h>

zarn_error zarn_error_cur;

// NULL stands for the process-wide object, which only the lock holder may use.
static zarn_error *resolve(zarn_error *error)
{
    if (error)
        return error;
    return zarn_islocked() ? &zarn_error_cur : NULL;
}

extern "C" void zarn_error_set(zarn_error *error, zarn_status code, const char *format, ...)
{
    error = resolve(error);
    if (!error)
        return;
    if (error->code == 0)
        error->code = code;
    if (!format)
        return;
    zarn_allocator *al = zarn_stdlib_allocator;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(NULL, 0, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    char *text = (char *)al->alloc(al, (size_t)n + 1);
    if (!text)
        return;
    va_start(ap, format);
    int m = vsnprintf(text, (size_t)n + 1, format, ap);
    va_end(ap);
    if (m != n) {
        al->free(al, text);
        return;
    }
    char **msgs = (char **)al->realloc(al, error->messages,
                                       ((size_t)error->count + 1) * sizeof(char *));
    if (!msgs) {
        al->free(al, text);
        return;
    }
    msgs[error->count++] = text;
    error->messages = msgs;
}

extern "C" void zarn_error_set_errno(zarn_error *error, int errnum)
{
    error = resolve(error);
    if (error)
        error->err = errnum;
}

extern "C" void zarn_error_print(zarn_error *error, FILE *stream, const char *separator)
{
    error = resolve(error);
    if (!error)
        return;
    if (!separator)
        separator = "";
    for (uint32_t i = error->count; i-- > 0;) {
        fputs(error->messages[i], stream);
        fputs(separator, stream);
    }
    fputs(zarn_strerror(error->code), stream);
    if (error->err) {
        fputs(separator, stream);
        fputs(strerror(error->err), stream);
    }
}

extern "C" zarn_status zarn_error_bbuf_write(zarn_error *error, bbuf *b, const char *prefix,
                                             const char *separator)
{
    if (!error || !b)
        return ZARN_ERR_LOGIC;
    if (!separator)
        separator = "";
    zarn_status st = 0;
    if (prefix) {
        st = bbuf_append_str(b, prefix);
        if (!st)
            st = bbuf_append_str(b, separator);
    }
    for (uint32_t i = error->count; !st && i-- > 0;) {
        st = bbuf_append_str(b, error->messages[i]);
        if (!st)
            st = bbuf_append_str(b, separator);
    }
    if (!st)
        st = bbuf_append_str(b, zarn_strerror(error->code));
    if (!st && error->err) {
        st = bbuf_append_str(b, separator);
        if (!st)
            st = bbuf_append_str(b, strerror(error->err));
    }
    if (!st)
        st = bbuf_append_char(b, '\0');
    if (st) {
        // Appends leave a spare byte whenever the buffer exists.
        if (b->buf && (unsigned)b->len < b->cap)
            b->buf[b->len] = '\0';
        return ZARN_ERR_NOMEM;
    }
    return 0;
}

extern "C" void zarn_error_clear(zarn_error *error)
{
    error = resolve(error);
    if (!error)
        return;
    zarn_allocator *al = zarn_stdlib_allocator;
    for (uint32_t i = 0; i < error->count; i++)
        al->free(al, error->messages[i]);
    al->free(al, error->messages);
    error->messages = NULL;
    error->code = 0;
    error->err = 0;
    error->count = 0;
}

extern "C" char *zarn_mprintf(zarn_allocator *allocator, const char *format, ...)
{
    if (!allocator)
        return NULL;
    size_t size = 32;
    char *buf = (char *)allocator->alloc(allocator, size);
    if (!buf)
        return NULL;
    for (;;) {
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf, size, format, ap);
        va_end(ap);
        // A negative result is a formatting error no buffer size cures.
        if (n < 0)
            break;
        if ((size_t)n < size)
            return buf;
        size = (size_t)n + 1;
        char *nb = (char *)allocator->realloc(allocator, buf, size);
        if (!nb)
            break;
        buf = nb;
    }
    allocator->free(allocator, buf);
    return NULL;
}
