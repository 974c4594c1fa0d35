#include "cpu_hog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

uint64_t ts_to_ns(const struct timespec *ts) {
    return static_cast<uint64_t>(ts->tv_sec) * kNsPerSec + static_cast<uint64_t>(ts->tv_nsec);
}

uint64_t now_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        fprintf(stderr, "Error getting current time: %s\n", strerror(errno));
        return 0;
    }
    return ts_to_ns(&ts);
}

hog_period hog_split(float load) {
    hog_period p;
    p.busy_ns = static_cast<uint64_t>(static_cast<double>(load) * kNsPerSec / 5);
    uint64_t rest = static_cast<uint64_t>((1.0 - static_cast<double>(load)) * kNsPerSec / 5);
    p.sleep.tv_sec = static_cast<time_t>(rest / kNsPerSec);
    p.sleep.tv_nsec = static_cast<long>(rest % kNsPerSec);
    return p;
}

void hog_sleep(struct timespec ts, const char *what) {
    struct timespec rem;
    while (nanosleep(&ts, &rem) != 0) {
        perror(what);
        if (errno != EINTR)
            return;
        ts = rem;
    }
}
