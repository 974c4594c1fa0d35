// zarn-io-demo: writes a scratch file in many writes of varying size and
// reads it back, for system-call and file activity to observe.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "io_ops.h"

namespace {

const char kPath[] = "/tmp/zarn-test";
const int kDefaultLoops = 10;
const int kDefaultWrites = 64;
const int kDefaultInts = 1024;
const int kReadChunk = 10;

int usage() {
    printf(
    "Usage: zarn-io-demo [-t <type>] [-n loopcount] [-c <writecount>] [-s num_ints] [-f] [-d distribution]\n"
    "       type 0 - file access using read() and write() (default)\n"
    "       type 1 - file access using fread() and fwrite()\n"
    "\n"
    "       loopcount - number of iterations around the outer loop. A negative value will\n"
    "\t           cause the test to run indefinitely (default %d)\n"
    "\n"
    "       writecount - number of writes in each iteration (default %d)\n"
    "\n"
    "       num_ints - number of integers to read and write (controls the maximum write size)\n"
    "                  (default %d)\n"
    "\n"
    "       The -f option causes the demo to run as fast as possible,\n"
    "       with no delay between iterations. Otherwise, there is a one\n"
    "       second delay between iterations.\n"
    "\n"
    "       distribution - control the distribution of write sizes\n"
    "                      0 - triangular random distribution from 0 to <num_ints>, with the\n"
    "                          most popular write size being <num_ints>/2\n"
    "                      1 - flat distribution, write sizes from 0 to <num_ints> are\n"
    "                          covered evenly\n"
    "                      2 - fixed size. All writes are of size <num_ints>\n"
    "\n"
    "\n",
        kDefaultLoops, kDefaultWrites, kDefaultInts);
    return 0;
}

int fail(const char *what) {
    fprintf(stderr, "zarn-io-demo: %s %s: %s\n", what, kPath, strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    int type = 0, loops = kDefaultLoops, writes = kDefaultWrites, nints = kDefaultInts;
    int dist = IO_DIST_TRIANGULAR;
    bool fast = false, show = false;

    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "t:n:c:s:d:fX")) != -1) {
        switch (c) {
        case 't':
            if (!io_parse_int(optarg, &type) || type < 0 || type > 1)
                return usage();
            break;
        case 'n':
            if (!io_parse_int(optarg, &loops))
                return usage();
            break;
        case 'c':
            if (!io_parse_int(optarg, &writes))
                return usage();
            break;
        case 's':
            if (!io_parse_int(optarg, &nints))
                return usage();
            break;
        case 'd':
            if (!io_parse_int(optarg, &dist) || dist < 0 || dist > 2)
                return usage();
            break;
        case 'f':
            fast = true;
            break;
        case 'X':
            show = true;
            break;
        default:
            return usage();
        }
    }
    if (nints < 1)
        nints = 32;
    // A byte count that does not fit would give a short buffer.
    if (static_cast<size_t>(nints) > SIZE_MAX / sizeof(int))
        return usage();

    const io_ops *ops = type == 0 ? &io_posix_ops : &io_stdio_ops;
    for (int it = 0; loops < 0 || it < loops; it++) {
        io_handle h;
        if (ops->open(&h, kPath, "w") != 0)
            return fail("cannot open");
        // Zeroed, so no heap garbage goes to disk.
        int *buf = static_cast<int *>(calloc(static_cast<size_t>(nints), sizeof(int)));
        if (!buf) {
            ops->close(&h);
            fprintf(stderr, "zarn-io-demo: cannot allocate %d integers\n", nints);
            return 1;
        }
        int64_t total = 0;
        for (int i = 0; i < writes; i++) {
            int size = io_write_size(dist, rand() * (1.0 / 2147483648.0), i, nints, writes);
            if (show)
                printf("write_size: %d\n", size);
            if (ops->write(&h, size, buf) != 1) {
                printf("write failed\n");
                ops->close(&h);
                free(buf);
                return 1;
            }
            total += size;
        }
        free(buf);
        // Buffered data that cannot be flushed is a failed write too.
        if (ops->close(&h) != 0) {
            printf("write failed\n");
            return 1;
        }

        if (ops->open(&h, kPath, "r") != 0)
            return fail("cannot open");
        if (writes >= 1) {
            int rbuf[kReadChunk];
            for (int64_t left = total; left > 0;) {
                int n = left > kReadChunk ? kReadChunk : static_cast<int>(left);
                if (ops->read(&h, n, rbuf) != 1) {
                    printf("read failed\n");
                    ops->close(&h);
                    return 1;
                }
                left -= n;
            }
        }
        ops->close(&h);
        if (loops < 0)
            it = 0;
        if (!fast)
            sleep(1);
    }
    return 0;
}
