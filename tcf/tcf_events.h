// The event loop: one dispatch thread runs every posted event, channel
// message, reply handler and listener, one at a time.
#ifndef TCF_EVENTS_H
#define TCF_EVENTS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EventCallBack)(void *arg);

// Prepares the queue; the calling thread counts as the dispatch thread
// until run_event_loop starts on another one.
void ini_events_queue(void);
// Thread-safe; events run in the order they were posted.
void post_event(EventCallBack handler, void *arg);
// Runs the event no sooner than usec microseconds from now.
void post_event_with_delay(EventCallBack handler, void *arg, unsigned long usec);
// Removes the first pending (handler, arg) event, immediate or timed, and
// returns 1; 0 when none is pending. With wait set and called off the
// dispatch thread, first waits until such an event is no longer running.
int cancel_event(EventCallBack handler, void *arg, int wait);
int is_dispatch_thread(void);
// Runs events on the calling thread until cancel_event_loop.
void run_event_loop(void);
// Makes run_event_loop return after the running event; any thread.
void cancel_event_loop(void);

#ifdef __cplusplus
}
#endif

#endif
