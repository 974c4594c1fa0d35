#include <zarn/zarn_leb128.h>

#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_ostream.h>

// Decoding works on one byte at a time so the memory and FILE readers share
// it.  The last byte a width allows (5th or 10th) must end the number and
// its group must fit the width; anything else is an overflow.
namespace {

enum step { STEP_MORE, STEP_DONE, STEP_OVERFLOW };

struct decoder {
    unsigned width;     // 32 or 64
    bool is_signed;
    unsigned shift = 0;
    uint64_t acc = 0;

    decoder(unsigned w, bool s) : width(w), is_signed(s) {}

    unsigned max_bytes() const { return (width + 6) / 7; }

    step feed(uint8_t b)
    {
        uint64_t group = b & 0x7f;
        bool last_allowed = shift + 7 >= width;
        if (last_allowed) {
            if (b & 0x80)
                return STEP_OVERFLOW;
            unsigned spare = width - shift;   // bits of the group inside the width: 4 or 1
            if (!is_signed) {
                if (group >> spare)
                    return STEP_OVERFLOW;
            } else {
                int g = (group & 0x40) ? (int)group - 128 : (int)group;
                int lo = -(1 << spare), hi = (1 << spare) - 1;
                if (g < lo || g > hi)
                    return STEP_OVERFLOW;
            }
        }
        acc |= group << shift;
        shift += 7;
        if (b & 0x80)
            return STEP_MORE;
        if (is_signed && (group & 0x40) && shift < 64)
            acc |= ~(uint64_t)0 << shift;
        return STEP_DONE;
    }
};

const uint8_t *mread(decoder &d, const uint8_t *p, const uint8_t *end)
{
    while (p < end) {
        switch (d.feed(*p++)) {
        case STEP_MORE:
            break;
        case STEP_DONE:
            return p;
        case STEP_OVERFLOW:
            return NULL;
        }
    }
    return NULL;
}

int fread_num(decoder &d, FILE *file)
{
    for (int n = 0;;) {
        int c = getc_unlocked(file);
        if (c == EOF)
            return n == 0 ? -1 : -2;
        n++;
        switch (d.feed((uint8_t)c)) {
        case STEP_MORE:
            break;
        case STEP_DONE:
            return n;
        case STEP_OVERFLOW:
            return -3;
        }
    }
}

// Emits the bytes of value through out(byte); returns the count, or -1
// when out refuses a byte.
template <typename Out> int encode_unsigned(uint64_t value, Out out)
{
    int n = 0;
    while (value >= 128) {
        if (!out((uint8_t)(value & 0x7f) | 0x80))
            return -1;
        value >>= 7;
        n++;
    }
    if (!out((uint8_t)value))
        return -1;
    return n + 1;
}

template <typename Out> int encode_signed(int64_t value, Out out)
{
    int n = 0;
    while (value < -64 || value > 63) {
        if (!out((uint8_t)(value & 0x7f) | 0x80))
            return -1;
        value >>= 7;   // arithmetic on every compiler we build with
        n++;
    }
    if (!out((uint8_t)(value & 0x7f)))
        return -1;
    return n + 1;
}

struct mem_out {
    uint8_t *p;
    bool operator()(uint8_t b)
    {
        if (p)
            *p++ = b;
        return true;
    }
};

struct file_out {
    FILE *f;
    bool operator()(uint8_t b) { return !f || putc_unlocked(b, f) != EOF; }
};

struct stream_out {
    zarn_ostream *s;
    bool operator()(uint8_t b) { return !s || s->put(s, b) == 0; }
};

} // namespace

extern "C" const uint8_t *zarn_leb128_mread_ul(const uint8_t *p, const uint8_t *end,
                                               uint32_t *value)
{
    decoder d(32, false);
    const uint8_t *r = mread(d, p, end);
    if (r)
        *value = (uint32_t)d.acc;
    return r;
}

extern "C" const uint8_t *zarn_leb128_mread_ull(const uint8_t *p, const uint8_t *end,
                                                uint64_t *value)
{
    decoder d(64, false);
    const uint8_t *r = mread(d, p, end);
    if (r)
        *value = d.acc;
    return r;
}

extern "C" const uint8_t *zarn_leb128_mread_ull_guarded(const uint8_t *p, size_t avail,
                                                        uint64_t *value)
{
    return zarn_leb128_mread_ull(p, p + avail, value);
}

extern "C" const uint8_t *zarn_leb128_mread_l(const uint8_t *p, const uint8_t *end,
                                              int32_t *value)
{
    decoder d(32, true);
    const uint8_t *r = mread(d, p, end);
    if (r)
        *value = (int32_t)(uint32_t)d.acc;
    return r;
}

extern "C" const uint8_t *zarn_leb128_mread_ll(const uint8_t *p, const uint8_t *end,
                                               int64_t *value)
{
    decoder d(64, true);
    const uint8_t *r = mread(d, p, end);
    if (r)
        *value = (int64_t)d.acc;
    return r;
}

extern "C" int zarn_leb128_mwrite_ull(uint8_t *buf, uint64_t value)
{
    return encode_unsigned(value, mem_out{buf});
}

extern "C" int zarn_leb128_mwrite_ll(uint8_t *buf, int64_t value)
{
    return encode_signed(value, mem_out{buf});
}

extern "C" int zarn_leb128_fread_ul(FILE *file, uint32_t *value)
{
    decoder d(32, false);
    int n = fread_num(d, file);
    if (n > 0)
        *value = (uint32_t)d.acc;
    return n;
}

extern "C" int zarn_leb128_fread_ull(FILE *file, uint64_t *value)
{
    decoder d(64, false);
    int n = fread_num(d, file);
    if (n > 0)
        *value = d.acc;
    return n;
}

extern "C" int zarn_leb128_fread_l(FILE *file, int32_t *value)
{
    decoder d(32, true);
    int n = fread_num(d, file);
    if (n > 0)
        *value = (int32_t)(uint32_t)d.acc;
    return n;
}

extern "C" int zarn_leb128_fread_ll(FILE *file, int64_t *value)
{
    decoder d(64, true);
    int n = fread_num(d, file);
    if (n > 0)
        *value = (int64_t)d.acc;
    return n;
}

extern "C" int zarn_leb128_fwrite_ull(FILE *file, uint64_t value)
{
    return encode_unsigned(value, file_out{file});
}

extern "C" int zarn_leb128_fwrite_ll(FILE *file, int64_t value)
{
    return encode_signed(value, file_out{file});
}

extern "C" int zarn_leb128_swrite_ull(zarn_ostream *stream, uint64_t value)
{
    return encode_unsigned(value, stream_out{stream});
}

extern "C" int zarn_leb128_swrite_ll(zarn_ostream *stream, int64_t value)
{
    return encode_signed(value, stream_out{stream});
}
