// Shared by the runtime's tests: a fresh machine per test with violations
// captured, and a search of the captured violations.
#ifndef KSIM_RUNTIME_TEST_UTIL_H
#define KSIM_RUNTIME_TEST_UTIL_H

#include "internal.h"

#include <gtest/gtest.h>

#include <string.h>

namespace ksim_test {

// Whether a captured violation contains needle.
inline bool violated(const char *needle)
{
    for (size_t i = 0; i < sim_violation_count(); i++)
        if (strstr(sim_violation_text(i), needle))
            return true;
    return false;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_violation_capture(1);
        sim_reset();
    }
    void TearDown() override { sim_violation_capture(0); }
    static bool violated(const char *needle) { return ksim_test::violated(needle); }
};

} // namespace ksim_test

#endif
