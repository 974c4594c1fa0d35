// The codec's number loops compiled for BMI2 (built with -mbmi2): the same
// source as the portable ones, with a number's 7-bit groups extracted and
// deposited by pext and pdep.  Only what slog_bmi2.h declares has external
// linkage here; everything it inlines is this file's own copy.
#include "slog_bmi2.h"
#include "slog_mrec_encode.h"
#include "slog_plan_decode.h"

#ifndef __BMI2__
#error "slog_codec_bmi2.cpp is built with -mbmi2"
#endif

namespace zarn_slog {
namespace bmi2 {

size_t record(const zarn_slog_mrec *r, uint64_t id, void *const *values, uint8_t *out, size_t room)
{
    return ::record(r, id, values, out, room);
}

size_t mencode(const zarn_slog_mrec *r, void *const *values, uint8_t *out, size_t room)
{
    return ::mencode(r, values, out, room);
}

int mread_views(const zarn_slog_plan *plan, uint8_t *data, uint8_t *end, bbuf *buffer)
{
    return mread<true>(plan, data, end, nullptr, buffer);
}

} // namespace bmi2
} // namespace zarn_slog
