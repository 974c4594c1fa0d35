// Opening a stream file that may be a FIFO, whose open would wait for the
// other end without end.
#ifndef ZARN_FIFO_OPEN_H
#define ZARN_FIFO_OPEN_H

#include <sys/types.h>

namespace zarn_fsr {

// open(2) of path with flags and mode; a FIFO opened for reading or for
// writing alone waits for its other end only while the program is not
// being ended (zarn_fstream_reader_interrupt): then -1 with EINTR.  A
// reader's wait may take the stream's first byte: it is left in *first
// (-1: none).
int open_waiting(const char *path, int flags, mode_t mode, int *first);

// Set while the program is being ended (file_stream_reader_types.cpp).
bool interrupted();

} // namespace zarn_fsr

#endif
