// zarn-cache-demo: moves an array of integers through three buffers in one
// sweep or in cache-sized stripes, so the two cache behaviours compare.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cache_ops.h"
#include "io_ops.h"

namespace {

const int kDefaultSize = 4194304;
const int kDefaultLoops = 100;

int usage() {
    printf(
    "Usage: zarn-cache-demo [-t <type>] [-n loopcount] [-s size]\n"
    "       type 1 - copy whole data set in one call to memcpy (default)\n"
    "       type 2 - copy data in small stripes which fit in cache\n"
    "\n"
    "       size - number of integers in data (default %d)\n"
    "\n"
    "       loopcount - number of iterations: A negative value will cause the\n"
    "                   test to run indefinitely (default %d)\n"
    "\n"
    "       To demonstrate different cache behaviour, count cache misses first\n"
    "       for 'zarn-cache-demo -t 1' and then for 'zarn-cache-demo -t 2'\n",
        kDefaultSize, kDefaultLoops);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int type = CACHE_WHOLE, loops = kDefaultLoops, size = kDefaultSize;

    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "hn:t:s:")) != -1) {
        switch (c) {
        case 't':
            if (!io_parse_int(optarg, &type) || type < 1 || type > 2)
                return usage();
            break;
        case 'n':
            if (!io_parse_int(optarg, &loops))
                return usage();
            break;
        case 's':
            if (!io_parse_int(optarg, &size))
                return usage();
            break;
        default:
            return usage();
        }
    }
    if (optind < argc)
        return usage();
    // A negative size or a byte count that does not fit would give short
    // buffers that the loops then overrun.
    if (size < 0 || static_cast<size_t>(size) > SIZE_MAX / sizeof(int))
        return usage();

    size_t n = static_cast<size_t>(size);
    int *src = static_cast<int *>(malloc(n * sizeof(int)));
    int *mid = static_cast<int *>(malloc(n * sizeof(int)));
    int *dst = static_cast<int *>(malloc(n * sizeof(int)));
    if (!src || !mid || !dst) {
        free(src);
        free(mid);
        free(dst);
        fprintf(stderr, "zarn-cache-demo: cannot allocate three buffers of %d integers\n", size);
        return 1;
    }
    for (int it = 0; loops < 0 || it < loops; it++) {
        initialize_source(src, n);
        transform_source(type, src, mid, dst, n);
        consume_destination(dst, n);
        if (loops < 0)
            it = 0;
    }
    free(src);
    free(mid);
    free(dst);
    return 0;
}
