// Perf ring buffers: draining the data area after data_tail, and records
// cut into pieces by the end of the area stitched through a wrap buffer.
#ifndef ZARN_LINUX_TRACE_PERF_RING_H
#define ZARN_LINUX_TRACE_PERF_RING_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>

// A plain record: zeroed it is empty and grows on the standard allocator.
struct perf_wrap_buffer {
    uint8_t *bytes;
    size_t used;
    size_t capacity;
    zarn_allocator *allocator; // NULL: the standard allocator
};

// Called for every whole record (header included); false drops the rest
// of the piece.
typedef bool (*perf_record_fn)(void *arg, const uint8_t *record, size_t size);

// Decodes the records of one piece; a record that runs past its end waits
// in the wrap buffer for the next piece.  false when the piece was cut
// short (fn said stop, a size below the header, memory ran out): what
// follows it in the ring no longer starts at a record.
bool perf_decode_piece(perf_wrap_buffer *wrap, const uint8_t *piece, size_t n, perf_record_fn fn, void *arg);
// Room for more than need bytes (capacity doubling from 1); false when
// memory ran out, the buffer as it was.
bool perf_wrap_reserve(perf_wrap_buffer *wrap, size_t need);
// Frees the bytes; the allocator stays.
void perf_wrap_release(perf_wrap_buffer *wrap);

// The control page's head and tail words.
enum { PERF_DATA_HEAD = 1024, PERF_DATA_TAIL = 1032 };

// Everything between *tail and data_head of a ring whose data area is
// size bytes (a power of two) at data; data_tail is written afterwards.
// The bytes after a cut-short piece are dropped with it, up to the head,
// where the kernel's next record begins.  Returns the bytes consumed.
size_t perf_drain_ring(void *control, const uint8_t *data, size_t size, uint64_t *tail, perf_wrap_buffer *wrap,
                       perf_record_fn fn, void *arg);

#endif
