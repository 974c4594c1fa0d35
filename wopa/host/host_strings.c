/* Bounds-checked string functions as a loading process provides them:
 * on a constraint violation they return non-zero and empty the target. */
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "../wopa.h"

#define HOST_RSIZE_MAX (SIZE_MAX >> 1)

size_t strnlen_s(const char *s, size_t maxsize) {
    return s ? strnlen(s, maxsize) : 0;
}

int strncpy_s(char *dest, size_t destsz, const char *src, size_t count) {
    if (!dest || destsz == 0 || destsz > HOST_RSIZE_MAX)
        return EINVAL;
    if (!src || count > HOST_RSIZE_MAX) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t n = strnlen(src, count);
    if (n >= destsz) {
        dest[0] = '\0';
        return ERANGE;
    }
    /* Only the terminator is written after the text: the rest keeps
     * whatever it held. */
    memmove(dest, src, n);
    dest[n] = '\0';
    return 0;
}

int strncat_s(char *dest, size_t destsz, const char *src, size_t count) {
    if (!dest || destsz == 0 || destsz > HOST_RSIZE_MAX)
        return EINVAL;
    size_t len = strnlen(dest, destsz);
    if (!src || count > HOST_RSIZE_MAX || len == destsz) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t n = strnlen(src, count);
    if (n >= destsz - len) {
        dest[0] = '\0';
        return ERANGE;
    }
    memmove(dest + len, src, n);
    dest[len + n] = '\0';
    return 0;
}

int memset_s(void *dest, size_t destsz, int ch, size_t count) {
    if (!dest || destsz > HOST_RSIZE_MAX)
        return EINVAL;
    if (count > destsz) {
        memset(dest, ch, destsz);
        return EOVERFLOW;
    }
    memset(dest, ch, count);
    return 0;
}
