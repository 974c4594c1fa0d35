// Output streams: one writes to a stdio FILE it does not own, one into a
// zarn_log, waiting with exponential back-off while the ring is full.
#ifndef ZARN_OSTREAM_H
#define ZARN_OSTREAM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_log.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_ostream zarn_ostream;

// put writes the low 8 bits of ch, write len bytes.  Both return 0, or
// ZARN_ERR_UNAVAILABLE when the bytes could not be written (a FILE error,
// or a log stream whose consumer has gone).
struct zarn_ostream {
    int (*put)(zarn_ostream *stream, int ch);
    int (*write)(zarn_ostream *stream, const void *data, size_t len);
};

typedef struct zarn_filestream {
    zarn_ostream ops;
    FILE *file;             // not owned
} zarn_filestream;

typedef struct zarn_logstream {
    zarn_ostream ops;
    zarn_log *log;          // not owned
    void (*wake)(void *);   // called while the ring is full; may be NULL
    void *wake_arg;
    volatile uint32_t abandoned;   // set by zarn_logstream_abandon
} zarn_logstream;

// The stream is allocated from allocator; its user frees it there and
// closes the FILE or frees the log itself.  0, or ZARN_ERR_NOMEM when
// allocator is NULL or the allocation fails.
zarn_status zarn_filestream_open_output(FILE *file, zarn_allocator *allocator,
                                        zarn_ostream **stream);
zarn_status zarn_logstream_open_output(zarn_log *log, zarn_allocator *allocator,
                                       zarn_ostream **stream, void (*wake)(void *),
                                       void *wake_arg);

// Log streams only.  Releases a producer waiting for room in the ring, now and for
// good: its put and write return ZARN_ERR_UNAVAILABLE instead of waiting.
// Any thread may call it, typically when the consumer goes away.
void zarn_logstream_abandon(zarn_ostream *stream);

#ifdef __cplusplus
}
#endif

#endif
