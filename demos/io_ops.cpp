#include "io_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The scratch file lives in a world-writable directory: never follow a
// link planted there.
int open_flags(const char *mode) {
    if (!mode || mode[0] == '\0' || mode[1] != '\0')
        return -1;
    if (mode[0] == 'w')
        return O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    if (mode[0] == 'r')
        return O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    return -1;
}

int posix_open(io_handle *h, const char *path, const char *mode) {
    int flags = open_flags(mode);
    if (flags == -1) {
        errno = EINVAL;
        return -1;
    }
    h->fp = nullptr;
    // Not blocking in the open, so a FIFO planted there cannot hang us;
    // anything but a plain file is then refused.
    h->fd = open(path, flags | O_NONBLOCK, 0660);
    if (h->fd < 0)
        return -1;
    struct stat st;
    int fl = 0, e = 0;
    if (fstat(h->fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if ((fl = fcntl(h->fd, F_GETFL)) == -1 || fcntl(h->fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        e = errno;
    if (e != 0) {
        close(h->fd);
        h->fd = -1;
        errno = e;
        return -1;
    }
    return 0;
}

int posix_write(io_handle *h, int count, const int *data) {
    size_t bytes = static_cast<size_t>(count) * sizeof(int);
    ssize_t n = write(h->fd, data, bytes);
    return n >= 0 && static_cast<size_t>(n) == bytes ? 1 : -1;
}

int posix_read(io_handle *h, int count, int *buf) {
    size_t bytes = static_cast<size_t>(count) * sizeof(int);
    ssize_t n = read(h->fd, buf, bytes);
    return n >= 0 && static_cast<size_t>(n) == bytes ? 1 : -1;
}

int posix_close(io_handle *h) {
    int r = close(h->fd);
    h->fd = -1;
    return r;
}

int stdio_open(io_handle *h, const char *path, const char *mode) {
    h->fp = nullptr;
    h->fd = -1;
    if (posix_open(h, path, mode) != 0)
        return -1;
    h->fp = fdopen(h->fd, mode);
    if (!h->fp) {
        int e = errno;
        close(h->fd);
        h->fd = -1;
        errno = e;
        return -1;
    }
    return 0;
}

int stdio_write(io_handle *h, int count, const int *data) {
    return fwrite(data, sizeof(int), static_cast<size_t>(count), h->fp) ==
                   static_cast<size_t>(count)
               ? 1
               : -1;
}

int stdio_read(io_handle *h, int count, int *buf) {
    return fread(buf, sizeof(int), static_cast<size_t>(count), h->fp) ==
                   static_cast<size_t>(count)
               ? 1
               : -1;
}

int stdio_close(io_handle *h) {
    int r = fclose(h->fp);
    h->fp = nullptr;
    h->fd = -1;
    return r;
}

}  // namespace

const io_ops io_posix_ops = {posix_open, posix_write, posix_read, posix_close};
const io_ops io_stdio_ops = {stdio_open, stdio_write, stdio_read, stdio_close};

int io_write_size(int dist, double u, int i, int n, int count) {
    switch (dist) {
    case IO_DIST_TRIANGULAR:
        if (u < 0.5)
            return static_cast<int>(sqrt(u * 0.5) * n + 0.5);
        return static_cast<int>((1.0 - sqrt(0.5 * (1.0 - u))) * n + 0.5);
    case IO_DIST_RAMP:
        // In 64 bits: i x n passes 2^31 long before either does.
        return count > 0 ? static_cast<int>(static_cast<int64_t>(i) * n / count) : 0;
    default:
        return n;
    }
}

bool io_parse_int(const char *s, int *out) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (end == s)
        return false;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = static_cast<int>(v);
    return true;
}
