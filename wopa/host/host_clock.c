/* The host's own time(): it interposes libwopa's call, so the tests move
 * the rate-limit clock without waiting. */
#include <time.h>

#include "host.h"

time_t wopa_host_now;

time_t time(time_t *t) {
    time_t v = __atomic_load_n(&wopa_host_now, __ATOMIC_RELAXED);
    if (v == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = ts.tv_sec;
    }
    if (t)
        *t = v;
    return v;
}
