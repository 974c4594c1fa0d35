// Time slicing shared by the CPU load programs: periods of 200 ms, busy
// for the load fraction and asleep for the rest.
#ifndef ZARN_DEMOS_CPU_HOG_H
#define ZARN_DEMOS_CPU_HOG_H

#include <stdint.h>
#include <time.h>

const uint64_t kNsPerSec = 1000000000ull;
const uint64_t kPeriodNs = kNsPerSec / 5;

struct hog_period {
    uint64_t busy_ns;
    struct timespec sleep;
};

uint64_t ts_to_ns(const struct timespec *ts);
// Wall-clock nanoseconds; prints the error and returns 0 when the clock
// cannot be read.
uint64_t now_ns(void);
// The split of one period at load 0..1.
hog_period hog_split(float load);
// Sleeps for *ts, going on with the remaining time after a failure, which
// is reported with perror(what).
void hog_sleep(struct timespec ts, const char *what);

#endif
