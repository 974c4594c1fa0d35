/* Interned events, event action lists, the action-list slot table and
 * dispatch.  Producers dispatch without the global lock: they read-lock a
 * list through a generation-tagged slot word and run its handlers in order
 * on their own thread. */
#ifndef ZARN_EVENT_H
#define ZARN_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zarn_type;
struct zarn_ep_inst;
struct zarn_instrument;

/* One interned event: compared by pointer within its instrument.  The
 * flexible array member is C99; C++ compilers take it as an extension. */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct zarn_event {
    uint32_t n;
    struct zarn_type *types[];
} zarn_event;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

typedef void (*zarn_event_action_cb)(void *user_data, void **event_data);

typedef struct zarn_event_action {
    zarn_event_action_cb callback;
    void *user_data;
} zarn_event_action;

typedef struct zarn_event_action_list {
    zarn_event *event;
    uint32_t capacity;
    uint32_t count;
    zarn_event_action *actions;
    zarn_allocator *allocator;
} zarn_event_action_list;

/* Handle word: generation in bits 12..31, slot number (1..4094) in bits
 * 0..11; 0 names no list.  A holder word keeps the handle a producer
 * dispatches from and is only read and replaced atomically. */
typedef uint32_t zarn_event_action_list_handle;

#define ZARN_EAL_SLOTS 4095u
#define ZARN_EAL_SLOT_MASK 0xfffu
#define ZARN_EAL_GEN_MASK 0xfffff000u
/* Lists that can be published at once (slot 0 names none). */
#define ZARN_EAL_LISTS (ZARN_EAL_SLOTS - 1u)

/* The lock held.  An empty list for event with the owner's reference of a
 * free slot; 0, ZARN_ERR_NOMEM, or ZARN_ERR_TABLE_FULL when every slot is in
 * use. */
int zarn_event_action_list_alloc(struct zarn_ep_inst *inst, zarn_event *event,
                                 zarn_event_action_list **list,
                                 zarn_event_action_list_handle *handle);
/* The lock held.  An empty list that holds no slot yet: fill it, then
 * publish or discard it.  0 or ZARN_ERR_NOMEM. */
int zarn_event_action_list_create(struct zarn_ep_inst *inst, zarn_event *event,
                                  zarn_event_action_list **list);
/* The lock held.  Takes a free slot for a list from
 * zarn_event_action_list_create and swaps it into *holder (as
 * zarn_event_action_list_swap).  0, or ZARN_ERR_TABLE_FULL when every slot
 * is in use: the list is then still the caller's and *holder is unchanged. */
int zarn_event_action_list_publish(zarn_event_action_list_handle *holder,
                                   zarn_event_action_list *list);
/* Frees a list that was never published. */
void zarn_event_action_list_discard(zarn_event_action_list *list);
/* The text of a status of the calls above: a full table also says how
 * many lists it holds. */
const char *zarn_event_action_list_strerror(int status);
int zarn_add_event_action(struct zarn_ep_inst *inst, zarn_event_action_list *list,
                          zarn_event_action_cb callback, void *user_data);
void zarn_event_action_list_swap(zarn_event_action_list_handle *holder,
                                 zarn_event_action_list_handle handle);
void zarn_event_action_list_release(zarn_event_action_list_handle *holder);
int zarn_event_action_list_read_lock(const zarn_event_action_list_handle *holder,
                                     zarn_event_action_list_handle *handle,
                                     zarn_event_action_list **list);
void zarn_event_action_list_read_unlock(zarn_event_action_list_handle handle);
void zarn_event_action_list_gc(void);

/* Waits, with the global lock released, until every list that had been
 * given up by its owner but was still being dispatched from when called
 * has lost its last reader; only lists of the instrument's events when
 * instrument is not NULL.  Returns 1 when the lock was released. */
int zarn_event_action_list_wait_readers(const struct zarn_instrument *instrument);

/* Runs the actions of the list *holder names, in order, on the calling
 * thread, without a lock.  A handler may dispatch again, replace lists
 * (under the lock), throw an exception that is caught around the dispatch,
 * or end its thread (pthread_exit, cancellation): the thread's dispatches
 * are ended as on a return.  A handler must not leave by longjmp or
 * siglongjmp: the thread would go on announcing the list, and every later
 * wait for readers would wait for ever.
 *
 * A signal handler may dispatch, also when the signal interrupts a dispatch
 * of the same thread, but only on a thread that has dispatched before: the
 * first dispatch of a thread takes its reader record with the allocator,
 * which is not async-signal-safe.
 *
 * After fork the child forgets the dispatches of the threads it does not
 * have.  References those threads held with
 * zarn_event_action_list_read_lock, or through dispatches nested deeper
 * than eight levels, stay counted in the child: their lists are not freed
 * there, and a wait for their readers does not end. */
void zarn_dispatch_event(const zarn_event_action_list_handle *holder, void **event_data);
void zarn_dispatch_event_unlocked(zarn_event_action_list *list, void **event_data);

#ifdef __cplusplus
}
#endif

#endif
