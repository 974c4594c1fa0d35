/*
 * Keeps one descriptor per file across samples: read_file opens it on first use, rewinds it
 * afterwards, and fills the caller's buffer up to end of file or the limit. A failed rewind or
 * read goes through close_file, which sets the descriptor to -1, so the next call opens the path
 * afresh.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "procfs_file.h"

namespace zarn_procfs {

void close_file(int32_t *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

read_status read_file(int32_t *fd, const char *root, const char *name, char *buf, size_t *len)
{
    *len = 0;
    buf[0] = '\0';
    if (*fd < 0) {
        char path[4096];
        int n = snprintf(path, sizeof path, "%s/%s", root, name);
        // snprintf returns the length it wanted to write, so 4096 or more means the path was cut.
        if (n < 0 || (size_t)n >= sizeof path)
            return READ_NOT_OPEN;
        int opened = open(path, O_RDONLY | O_CLOEXEC);
        if (opened < 0)
            return READ_NOT_OPEN;
        *fd = opened;
    } else if (lseek(*fd, 0, SEEK_SET) < 0) {
        // close may change errno, which the caller still reports.
        int e = errno;
        close_file(fd);
        errno = e;
        return READ_FAILED;
    }
    size_t got = 0;
    while (got < read_max) {
        ssize_t r = read(*fd, buf + got, read_max - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            close_file(fd);
            errno = e;
            return READ_FAILED;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    // A full buffer may end inside a line, whose numbers would read short.
    if (got == read_max && buf[got - 1] != '\n') {
        while (got > 0 && buf[got - 1] != '\n')
            got--;
    }
    buf[got] = '\0';
    *len = got;
    return READ_OK;
}

} // namespace zarn_procfs
