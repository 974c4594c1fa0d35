// A /proc file opened once and read again from its start on every sample.
#ifndef ZARN_PROCFS_FILE_H
#define ZARN_PROCFS_FILE_H

#include <stddef.h>
#include <stdint.h>

namespace zarn_procfs {

// At most this many bytes of a file are read.
constexpr size_t read_max = 65535;

enum read_status {
    READ_OK,
    READ_NOT_OPEN, // the file cannot be opened (yet): tried again next time
    READ_FAILED    // errno says why; the descriptor is closed
};

// Reads root/name into buf (read_max + 1 bytes; NUL-terminated) through
// the descriptor *fd, opening it first when *fd is -1.  When the file
// fills the buffer, the line it cuts off is left out of *len.
read_status read_file(int32_t *fd, const char *root, const char *name, char *buf, size_t *len);

void close_file(int32_t *fd);

} // namespace zarn_procfs

#endif
