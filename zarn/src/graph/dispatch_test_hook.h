// Points in dispatch, read_lock and wait_readers at which a test can hold
// a thread, so that each interleaving of a dispatch with a configuring
// thread is a test of its own.  The library is built without them (the
// macro is empty); the tests build the action lists once more with
// ZARN_DISPATCH_HOOKS defined.
#ifndef ZARN_GRAPH_DISPATCH_TEST_HOOK_H
#define ZARN_GRAPH_DISPATCH_TEST_HOOK_H

#include <stdint.h>

enum zarn_dispatch_step {
    // zarn_dispatch_event: the holder read, nothing announced yet.
    ZARN_STEP_DISPATCH_LOADED,
    // zarn_dispatch_event: the handle announced, the slot word not read.
    ZARN_STEP_DISPATCH_ANNOUNCED,
    // zarn_event_action_list_read_lock: the holder read, no reference taken.
    ZARN_STEP_READ_LOCK_LOADED,
    // zarn_event_action_list_wait_readers, the lock released: about to wait
    // for the given-up lists that readers still count on.
    ZARN_STEP_WAIT_DRAINING,
    // zarn_event_action_list_wait_readers, the lock released: about to wait
    // for dispatches announced on given-up lists.
    ZARN_STEP_WAIT_ANNOUNCED,
};

#ifdef ZARN_DISPATCH_HOOKS
extern "C" {
// Called at every step when set.
extern void (*volatile zarn_dispatch_test_hook)(int step);
// 1 when announcements are plain stores made visible by membarrier, 2
// when they are exchanges.  ZARN_TEST_DISPATCH_MODE ("membarrier" or
// "exchange") in the environment at load chooses; without it, or when
// membarrier is not to be had, the library's own choice stands.
uint32_t zarn_dispatch_test_mode(void);
}
#define ZARN_DISPATCH_STEP(step)                                                    \
    do {                                                                            \
        if (zarn_dispatch_test_hook)                                                \
            zarn_dispatch_test_hook(step);                                          \
    } while (0)
#else
#define ZARN_DISPATCH_STEP(step) ((void)0)
#endif

#endif
