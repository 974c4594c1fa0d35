// A FIFO's end opened without blocking, the other end waited for in steps
// that look at the program's end in between.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fifo_open.h"

namespace zarn_fsr {

namespace {

// Between two looks for the other end.
const int wait_step_ms = 50;

int give_up(int fd)
{
    if (fd >= 0)
        close(fd);
    errno = EINTR;
    return -1;
}

} // namespace

int open_waiting(const char *path, int flags, mode_t mode, int *first)
{
    *first = -1;
    struct stat sb;
    int acc = flags & O_ACCMODE;
    if (acc == O_RDWR || stat(path, &sb) != 0 || !S_ISFIFO(sb.st_mode))
        return open(path, flags, mode);
    for (;;) {
        int fd = open(path, flags | O_NONBLOCK, mode);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0 && acc == O_WRONLY && errno == ENXIO) {
            // No reader yet.
            if (interrupted())
                return give_up(-1);
            struct timespec ts = {0, wait_step_ms * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (fd < 0)
            return -1;
        // A reader opens at once, and reads the end of the stream until a
        // writer comes: it is waited for while the FIFO has nothing to
        // read and reading finds no writer.
        while (acc == O_RDONLY) {
            struct pollfd pfd = {fd, POLLIN, 0};
            int r = poll(&pfd, 1, 0);
            if (r > 0)
                break;
            unsigned char c;
            ssize_t n = r == 0 ? read(fd, &c, 1) : -1;
            if (n == 1) {
                *first = c;
                break;
            }
            if (n < 0 && errno == EAGAIN)
                break; // a writer, nothing written yet
            if (n < 0 && errno != EINTR) {
                int err = errno;
                close(fd);
                errno = err;
                return -1;
            }
            if (interrupted())
                return give_up(fd);
            if (n == 0) {
                struct timespec ts = {0, wait_step_ms * 1000000L};
                nanosleep(&ts, nullptr);
            }
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
}

} // namespace zarn_fsr
