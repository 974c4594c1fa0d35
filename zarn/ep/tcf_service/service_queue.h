// The service's own FIFO event queue and its run loop: the worker thread
// runs every request, state notice and cleanup one at a time, in order.
#ifndef ZARN_TCF_SERVICE_QUEUE_H
#define ZARN_TCF_SERVICE_QUEUE_H

#include <pthread.h>

typedef struct zarn_queue_event zarn_queue_event;
typedef void (*zarn_queue_handler)(zarn_queue_event *event);

// Caller-allocated; embedded at the start of larger records.
struct zarn_queue_event {
    zarn_queue_event *next;
    zarn_queue_event *prev;
    zarn_queue_handler handler;
};

typedef struct zarn_event_queue {
    pthread_t creator;
    pthread_mutex_t mutex;
    pthread_mutex_t run_mutex;
    pthread_cond_t not_empty;
    pthread_cond_t cancel_done;
    int running;
    zarn_queue_event head;
    // The event one waiting canceller waits for; a second waiting canceller
    // would replace it, so only one thread may cancel with wait at a time.
    zarn_queue_event *cancel_target;
} zarn_event_queue;

// NULL when a mutex or condition cannot be made.
zarn_event_queue *event_queue_create(void);
// Waits until the run loop has left, then frees the queue.
void event_queue_destroy(zarn_event_queue *q);
int is_event_queue_thread(zarn_event_queue *q);
void event_queue_post_event(zarn_event_queue *q, zarn_queue_event *event);
// 1 when the event was unlinked, or (wait set) once someone posted it, in
// which case it is not queued; 0 otherwise.
int event_queue_cancel_event(zarn_event_queue *q, zarn_queue_event *event, int wait);
// Runs events until event_loop_cancel.
void event_loop_run(zarn_event_queue *q);
void event_loop_cancel(zarn_event_queue *q);

#endif
