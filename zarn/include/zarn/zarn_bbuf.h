// Growable byte buffer for building names and texts.
#ifndef ZARN_BBUF_H
#define ZARN_BBUF_H

// Names without the zarn_ prefix link under it (the __asm__ labels), so
// they cannot clash with a program's own.

#include <stddef.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Appending n bytes copies them in when len + n < cap; otherwise the
// capacity doubles (from 1 when 0) until it exceeds len + n.  So after a
// successful append there is always one spare byte for a terminator.
// A NULL allocator or a failed realloc gives ZARN_ERR_NOMEM and leaves the
// buffer as it was.
typedef struct bbuf {
    char *buf;
    int len;        // bytes in use
    unsigned cap;   // bytes allocated
    zarn_allocator *allocator;
} bbuf;

// Empty buffer on the given table; nothing allocated.
void bbuf_init(bbuf *b, zarn_allocator *allocator) __asm__("zarn_bbuf_init");
// Empty buffer with cap bytes allocated up front.  0 or ZARN_ERR_NOMEM.
zarn_status bbuf_init_cap(bbuf *b, zarn_allocator *allocator, unsigned cap)
    __asm__("zarn_bbuf_init_cap");
// Frees buf and empties the buffer; the allocator stays.
void bbuf_release(bbuf *b) __asm__("zarn_bbuf_release");
// Grows (by the rule above) so that len + n < cap.  0 or ZARN_ERR_NOMEM.
zarn_status bbuf_reserve(bbuf *b, size_t n) __asm__("zarn_bbuf_reserve");
zarn_status bbuf_append(bbuf *b, const void *data, size_t n) __asm__("zarn_bbuf_append");
zarn_status bbuf_append_char(bbuf *b, char c) __asm__("zarn_bbuf_append_char");
// Appends the text without its NUL.
zarn_status bbuf_append_str(bbuf *b, const char *s) __asm__("zarn_bbuf_append_str");
// Appends the formatted text without its NUL.  0, ZARN_ERR_NOMEM, or
// ZARN_ERR_LOGIC on a formatting error.
zarn_status bbuf_printf(bbuf *b, const char *format, ...)
    __asm__("zarn_bbuf_printf") __attribute__((format(printf, 2, 3)));
// Writes a NUL after the text without counting it in len.  0 or ZARN_ERR_NOMEM.
zarn_status bbuf_terminate(bbuf *b) __asm__("zarn_bbuf_terminate");

#ifdef __cplusplus
}
#endif

#endif
