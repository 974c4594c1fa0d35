// The codec's number loops built for CPUs that extract and deposit bits in
// one instruction (BMI2), taken where the CPU has them and runs them fast.
// x86-64 only; elsewhere the portable loops are all there is.
#ifndef ZARN_SLOG_BMI2_H
#define ZARN_SLOG_BMI2_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_bbuf.h>

struct zarn_slog_mrec;
struct zarn_slog_plan;

namespace zarn_slog {

#ifdef ZARN_STREAM_BMI2
// -1 until first asked, then 1 for the BMI2 loops, 0 for the portable ones.
extern int bits_mode;
int find_bits_mode();

inline bool bits_fast()
{
    int m = __atomic_load_n(&bits_mode, __ATOMIC_RELAXED);
    if (__builtin_expect(m < 0, 0))
        m = find_bits_mode();
    return m != 0;
}

// As record and mencode of slog_mrec_encode.h, and mread<true> of
// slog_plan_decode.h, built for BMI2.
namespace bmi2 {
size_t record(const zarn_slog_mrec *r, uint64_t id, void *const *values, uint8_t *out,
              size_t room);
size_t mencode(const zarn_slog_mrec *r, void *const *values, uint8_t *out, size_t room);
int mread_views(const zarn_slog_plan *plan, uint8_t *data, uint8_t *end, bbuf *buffer);
} // namespace bmi2
#else
inline bool bits_fast() { return false; }
#endif

// For tests: on, the BMI2 loops where they are built and the CPU has
// BMI2; off, the portable ones.  Whether the BMI2 loops run now.
bool use_bits_fast(bool on);

} // namespace zarn_slog

#endif
