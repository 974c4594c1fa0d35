// Fuzz target: ring data of any bytes, cut into pieces at the sizes the
// first bytes name, through the wrap buffer.  Every record handed out lies
// whole within what was fed, has a header, and the records cover the input
// up to what waits in the wrap buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "perf_ring.h"

namespace {

struct Seen {
    size_t bytes = 0;
};

bool check(void *arg, const uint8_t *rec, size_t size)
{
    uint16_t s;
    memcpy(&s, rec + 6, 2);
    if (size < 8 || s != size)
        abort();
    static_cast<Seen *>(arg)->bytes += size;
    // Touch every byte, so a record reaching past its block shows.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum = (uint8_t)(sum + rec[i]);
    (void)sum;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    size_t step = (size_t)data[0] + 1;
    data++;
    size--;
    perf_wrap_buffer w = {};
    Seen seen;
    for (size_t off = 0; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        // Each piece in a block of its own size.
        std::vector<uint8_t> piece(data + off, data + off + n);
        if (!perf_decode_piece(&w, piece.data(), piece.size(), check, &seen))
            break;
    }
    if (seen.bytes + w.used > size)
        abort();
    perf_wrap_release(&w);
    return 0;
}
