// Every LEB128 reader over arbitrary bytes: memory and FILE readers must
// agree, never read past the end, and give back what the writers would
// write for the value when the input was canonical.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_leb128.h>

namespace {

// Compares one memory read against the FILE read of the same bytes.
template <typename T, typename M, typename F>
void check(const uint8_t *data, size_t size, M mread, F fread_fn, unsigned max_len)
{
    T mv = 0, fv = 0;
    const uint8_t *end = data + size;
    const uint8_t *r = mread(data, end, &mv);
    if (r) {
        if (r <= data || r > end || (size_t)(r - data) > max_len)
            abort();
    }
    if (size == 0)
        return;
    FILE *f = fmemopen((void *)data, size, "rb");
    if (!f)
        return;
    int n = fread_fn(f, &fv);
    fclose(f);
    if (r) {
        if (n != (int)(r - data) || fv != mv)
            abort();
    } else if (n > 0) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check<uint32_t>(data, size, zarn_leb128_mread_ul, zarn_leb128_fread_ul, 5);
    check<uint64_t>(data, size, zarn_leb128_mread_ull, zarn_leb128_fread_ull, 10);
    check<int32_t>(data, size, zarn_leb128_mread_l, zarn_leb128_fread_l, 5);
    check<int64_t>(data, size, zarn_leb128_mread_ll, zarn_leb128_fread_ll, 10);

    uint64_t g = 0, u = 0;
    const uint8_t *rg = zarn_leb128_mread_ull_guarded(data, size, &g);
    const uint8_t *ru = zarn_leb128_mread_ull(data, data + size, &u);
    if (rg != ru || g != u)
        abort();
    if (ru) {
        // A canonical encoding re-encodes to the same bytes.
        uint8_t buf[10];
        int n = zarn_leb128_mwrite_ull(buf, u);
        size_t len = (size_t)(ru - data);
        bool canonical = len == 1 || data[len - 1] != 0;
        if (canonical && (n != (int)len || memcmp(buf, data, len) != 0))
            abort();
    }
    return 0;
}
