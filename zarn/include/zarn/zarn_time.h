/* The time processors: ostimer (wall-clock ticks on its own thread) and the
 * event-time processors zarn_realtime, zarn_timer and
 * zarn_timestamp_normalizer.  Register and unregister with the lock held. */
#ifndef ZARN_TIME_H
#define ZARN_TIME_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

int zarn_ostimer_cfg_register(void);
int zarn_ostimer_cfg_unregister(void);
int zarn_realtime_ep_register(void);
int zarn_realtime_ep_unregister(void);
int zarn_timer_ep_register(void);
int zarn_timer_ep_unregister(void);
int zarn_timestamp_normalizer_ep_register(void);
int zarn_timestamp_normalizer_ep_unregister(void);

/* The clock and the sleep zarn_realtime paces with (CLOCK_REALTIME and
 * nanosleep unless replaced, for instance by a test); NULL restores. */
typedef int (*zarn_realtime_clock_fn)(struct timespec *now);
typedef int (*zarn_realtime_sleep_fn)(const struct timespec *duration);
void zarn_realtime_set_clock(zarn_realtime_clock_fn clock, zarn_realtime_sleep_fn sleep);

#ifdef __cplusplus
}
#endif

#endif
