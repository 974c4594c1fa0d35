// The kernel library routines modules call instead of libc: string copy
// and formatting, number parsing. (The bitmap helpers are inline in
// ksim/kapi.h.)
#include "internal.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

size_t strlcpy(char *d, const char *s, size_t n)
{
    size_t len = strlen(s);
    if (n) {
        size_t c = len >= n ? n - 1 : len;
        memcpy(d, s, c);
        d[c] = 0;
    }
    return len;
}
int vscnprintf(char *buf, size_t n, const char *fmt, va_list ap)
{
    int r = vsnprintf(buf, n, fmt, ap);
    if (r < 0 || n == 0)
        return 0;
    return (size_t)r >= n ? (int)(n - 1) : r;
}
int scnprintf(char *buf, size_t n, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vscnprintf(buf, n, fmt, ap);
    va_end(ap);
    return r;
}
unsigned long simple_strtoul(const char *s, char **end, unsigned int base) { return strtoul(s, end, (int)base); }
long simple_strtol(const char *s, char **end, unsigned int base) { return strtol(s, end, (int)base); }
unsigned long long simple_strtoull(const char *s, char **end, unsigned int base) { return strtoull(s, end, (int)base); }

static int parse_ull(const char *s, unsigned int base, unsigned long long *out, bool neg_ok, bool *neg)
{
    if (!s)
        return -EINVAL;
    bool minus = false;
    if (*s == '+')
        s++;
    else if (*s == '-' && neg_ok) {
        minus = true;
        s++;
    }
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
            base = 16;
            s += 2;
        } else if (s[0] == '0')
            base = 8;
        else
            base = 10;
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    unsigned long long v = 0;
    int digits = 0;
    for (; *s; s++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'z')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'Z')
            d = *s - 'A' + 10;
        else
            break;
        if ((unsigned)d >= base)
            break;
        if (v > (~0ULL - (unsigned)d) / base)
            return -ERANGE;
        v = v * base + (unsigned)d;
        digits++;
    }
    if (*s == '\n')
        s++;
    if (!digits || *s)
        return -EINVAL;
    *out = v;
    if (neg)
        *neg = minus;
    return 0;
}

#define KSIM_KSTRTOU(fn, type, maxv)                                                     \
    int fn(const char *s, unsigned int base, type *res)                                   \
    {                                                                                     \
        unsigned long long v;                                                             \
        int rc = parse_ull(s, base, &v, false, nullptr);                                  \
        if (rc)                                                                           \
            return rc;                                                                    \
        if (v > (unsigned long long)(maxv))                                               \
            return -ERANGE;                                                               \
        *res = (type)v;                                                                   \
        return 0;                                                                         \
    }
KSIM_KSTRTOU(kstrtoul, unsigned long, ~0UL)
KSIM_KSTRTOU(kstrtouint, unsigned int, 0xffffffffu)
KSIM_KSTRTOU(kstrtou32, u32, 0xffffffffu)
KSIM_KSTRTOU(kstrtou16, u16, 0xffffu)
KSIM_KSTRTOU(kstrtou8, u8, 0xffu)

#define KSIM_KSTRTOS(fn, type, maxv)                                                     \
    int fn(const char *s, unsigned int base, type *res)                                   \
    {                                                                                     \
        unsigned long long v;                                                             \
        bool neg;                                                                         \
        int rc = parse_ull(s, base, &v, true, &neg);                                      \
        if (rc)                                                                           \
            return rc;                                                                    \
        if (neg) {                                                                        \
            if (v > (unsigned long long)(maxv) + 1)                                       \
                return -ERANGE;                                                           \
            *res = (type)(0 - v);                                                         \
        } else {                                                                          \
            if (v > (unsigned long long)(maxv))                                           \
                return -ERANGE;                                                           \
            *res = (type)v;                                                               \
        }                                                                                 \
        return 0;                                                                         \
    }
KSIM_KSTRTOS(kstrtol, long, 0x7fffffffffffffffLL)
KSIM_KSTRTOS(kstrtoint, int, 0x7fffffff)

} // extern "C"
