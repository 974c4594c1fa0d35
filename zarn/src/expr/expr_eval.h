// Internals of evaluation: the kind conversion table, division, buckets.
#ifndef ZARN_EXPR_EVAL_H
#define ZARN_EXPR_EVAL_H

#include "expr_internal.h"

namespace zarn_expr_detail {

// Converts the loaded value in `slot` from kind `from` to kind `to`; other
// kinds leave the slot as it is.
void convert_slot(zarn_slot *slot, unsigned from, unsigned to);

// Defined results where C++ leaves them undefined.
uint64_t udiv(uint64_t x, uint64_t y);
int64_t sdiv(int64_t x, int64_t y);
uint64_t umod(uint64_t x, uint64_t y);
int64_t smod(int64_t x, int64_t y);
// Saturating double to integer: NaN gives 0.
int64_t dbl_to_i64(double d);
uint64_t dbl_to_u64(double d);

uint64_t bucket_u(uint64_t x, uint64_t w);
int64_t bucket_s(int64_t x, int64_t w);
// Logarithmic buckets over powers of two (log2) or ten.
uint64_t bucket_log(uint64_t x, int32_t n, bool is_signed, bool log2);
// Index of the last entry not above key (0 when key is below the first).
uint32_t floor_search(const uint64_t *table, uint32_t count, uint64_t key);

} // namespace zarn_expr_detail

#endif
