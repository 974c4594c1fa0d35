// LEB128 readers and writers for 32- and 64-bit integers over memory, stdio
// FILEs and output streams.
//
// Memory readers take the end of the available bytes and never read past
// it; they return the position after the number, or NULL on overflow or
// when the bytes end inside it.  FILE readers return the bytes consumed, or
// -1 (end of file before the number), -2 (end inside it), -3 (overflow).
// An encoding longer than 5 (32-bit) or 10 (64-bit) bytes, or one whose
// last group has bits beyond the value's width, is an overflow.  Readers
// store the value only on success.
//
// Writers given a NULL target only count; they return the bytes written
// (or that would be), or -1 when the FILE or stream refused a byte.
#ifndef ZARN_LEB128_H
#define ZARN_LEB128_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_ostream zarn_ostream;

const uint8_t *zarn_leb128_mread_ul(const uint8_t *p, const uint8_t *end, uint32_t *value);
const uint8_t *zarn_leb128_mread_ull(const uint8_t *p, const uint8_t *end, uint64_t *value);
const uint8_t *zarn_leb128_mread_ull_guarded(const uint8_t *p, size_t avail, uint64_t *value);
const uint8_t *zarn_leb128_mread_l(const uint8_t *p, const uint8_t *end, int32_t *value);
const uint8_t *zarn_leb128_mread_ll(const uint8_t *p, const uint8_t *end, int64_t *value);

// buf holds at least 10 bytes, or is NULL to count.
int zarn_leb128_mwrite_ull(uint8_t *buf, uint64_t value);
int zarn_leb128_mwrite_ll(uint8_t *buf, int64_t value);

// Unlocked stdio: a FILE is used by one thread at a time.
int zarn_leb128_fread_ul(FILE *file, uint32_t *value);
int zarn_leb128_fread_ull(FILE *file, uint64_t *value);
int zarn_leb128_fread_l(FILE *file, int32_t *value);
int zarn_leb128_fread_ll(FILE *file, int64_t *value);
int zarn_leb128_fwrite_ull(FILE *file, uint64_t value);
int zarn_leb128_fwrite_ll(FILE *file, int64_t value);

// One put per byte.
int zarn_leb128_swrite_ull(zarn_ostream *stream, uint64_t value);
int zarn_leb128_swrite_ll(zarn_ostream *stream, int64_t value);

#ifdef __cplusplus
}
#endif

#endif
