#include "cache_ops.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const int kGuard = 0x7a7a7a7a;
const size_t kGuardLen = 64;

class CacheOps : public ::testing::TestWithParam<int> {};

// Every integer of the data set, and nothing past it, goes through.
TEST_P(CacheOps, TouchesExactlyTheDataSet) {
    for (size_t n : {0, 1, 63, 64, 65, 100, 127, 128, 129, 300}) {
        std::vector<int> src(n + kGuardLen, kGuard), mid(n + kGuardLen, kGuard),
            dst(n + kGuardLen, kGuard);
        initialize_source(src.data(), n);
        transform_source(GetParam(), src.data(), mid.data(), dst.data(), n);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(src[i], 0x55555555) << n << " " << i;
            ASSERT_EQ(mid[i], 0x55555556) << n << " " << i;
            ASSERT_EQ(dst[i], 0x55555556) << n << " " << i;
        }
        consume_destination(dst.data(), n);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(dst[i], 0) << n << " " << i;
        for (size_t i = n; i < n + kGuardLen; i++) {
            ASSERT_EQ(src[i], kGuard) << n << " " << i;
            ASSERT_EQ(mid[i], kGuard) << n << " " << i;
            ASSERT_EQ(dst[i], kGuard) << n << " " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WholeAndStripes, CacheOps, ::testing::Values(CACHE_WHOLE, CACHE_STRIPES));

}  // namespace
