// File operations of zarn-io-demo, through POSIX calls or stdio, and the
// write-size distributions.
#ifndef ZARN_DEMOS_IO_OPS_H
#define ZARN_DEMOS_IO_OPS_H

#include <stdio.h>

struct io_handle {
    int fd;
    FILE *fp;
};

struct io_ops {
    // mode "w" (create or truncate) or "r"; 0 or -1.
    int (*open)(io_handle *h, const char *path, const char *mode);
    // count 4-byte integers; 1 when all went, else -1.
    int (*write)(io_handle *h, int count, const int *data);
    int (*read)(io_handle *h, int count, int *buf);
    int (*close)(io_handle *h);
};

extern const io_ops io_posix_ops;
extern const io_ops io_stdio_ops;

enum { IO_DIST_TRIANGULAR = 0, IO_DIST_RAMP = 1, IO_DIST_FIXED = 2 };

// Size in integers of write i of count, for n integers; u in [0, 1) is the
// random draw of the triangular distribution.
int io_write_size(int dist, double u, int i, int n, int count);

// strtol base 0, saturated to int as on the 32-bit target; false when no
// digits could be read.
bool io_parse_int(const char *s, int *out);

#endif
