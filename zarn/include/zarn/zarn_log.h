// Lock-free single-producer, single-consumer byte ring with reserve and
// commit on both sides.  A chunk never straddles the end of the data area;
// while the producer has wrapped one byte stays free so a full ring never
// looks empty.
#ifndef ZARN_LOG_H
#define ZARN_LOG_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

// One block: this header, then size data bytes.  Positions are offsets into
// the data area; the producer alone stores write and wrap_end, the consumer
// alone stores read.
typedef struct zarn_log {
    uint32_t size;
    uint32_t write;      // next byte to write
    uint32_t read;       // next byte to read
    uint32_t wrap_end;   // end of valid data once the producer has wrapped
} zarn_log;

// The smallest data area that can ever hand out a byte after a wrap.
#define ZARN_LOG_MIN_SIZE 2u

// NULL when allocator is NULL, memory runs out or size is below
// ZARN_LOG_MIN_SIZE.  Free the log through the same allocator.
zarn_log *zarn_log_create(uint32_t size, zarn_allocator *allocator);
// Lays a log over caller memory of total bytes.  Note the result: 1 on
// success, 0 (nothing done) when total leaves fewer than ZARN_LOG_MIN_SIZE
// data bytes.
int zarn_log_init(void *memory, size_t total);

// Producer side.  At least min contiguous free bytes and in *avail how many
// are free there; NULL when fewer (*avail untouched).
void *zarn_log_write_reserve_min(zarn_log *log, uint32_t min, uint32_t *avail);
void *zarn_log_write_reserve(zarn_log *log, uint32_t n);
void zarn_log_write_commit(zarn_log *log, uint32_t n);

// Consumer side.  The next readable contiguous chunk; *avail is 0 when empty.
const void *zarn_log_read_reserve(zarn_log *log, uint32_t *avail);
void zarn_log_read_commit(zarn_log *log, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
