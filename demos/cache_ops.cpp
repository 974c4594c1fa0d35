#include "cache_ops.h"

#include <string.h>

namespace {
const size_t kStripe = 64;  // 256 bytes: fits in the cache
const size_t kBlock = 128;  // 512 bytes
}  // namespace

void initialize_source(int *src, size_t n) { memset(src, 0x55, n * sizeof(int)); }

void transform_source(int type, const int *src, int *mid, int *dst, size_t n) {
    if (type == CACHE_WHOLE) {
        memcpy(mid, src, n * sizeof(int));
        for (size_t i = 0; i < n; i++)
            mid[i] += 1;
        memcpy(dst, mid, n * sizeof(int));
        return;
    }
    for (size_t off = 0; off < n; off += kStripe) {
        size_t len = n - off < kStripe ? n - off : kStripe;
        memcpy(mid + off, src + off, len * sizeof(int));
        for (size_t i = off; i < off + len; i++)
            mid[i] += 1;
        memcpy(dst + off, mid + off, len * sizeof(int));
    }
}

void consume_destination(int *dst, size_t n) {
    int zero[kBlock];
    memset(zero, 0, sizeof zero);
    for (size_t off = 0; off < n; off += kBlock) {
        size_t len = n - off < kBlock ? n - off : kBlock;
        memcpy(dst + off, zero, len * sizeof(int));
    }
}
