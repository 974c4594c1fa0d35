// The action-list slot table.  Each slot word holds a 20-bit generation and
// a 12-bit reference count; handles carry the generation they were made
// with, so a handle goes stale the moment its slot's last reference drops.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#endif

#include <zarn/zarn_atomic.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "action_list.h"
#include "dispatch_test_hook.h"

namespace {

struct slot {
    uint32_t word;
    // Set from allocation until the owner's reference is given up.  A slot
    // with readers but no owner is draining: some dispatch still runs on it.
    uint32_t owned;
    zarn_event_action_list *list;
};

// One slot more than the table's: dispatch indexes it with any 12-bit slot
// number unchecked; the last one, like slot 0, is never used and its
// count stays 0, so no handle passes the check on it.
slot g_slots[ZARN_EAL_SLOTS + 1];

const uint32_t COUNT_MASK = ZARN_EAL_SLOT_MASK;
const uint32_t GEN_MASK = ZARN_EAL_GEN_MASK;

// Reads on the dispatch path: a sequentially consistent load is enough,
// since every change goes through the compare-and-swap that follows, and
// it spares a locked instruction per read.
inline uint32_t load_word(const volatile uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

void free_list(zarn_event_action_list *list)
{
    if (!list)
        return;
    zarn_allocator *a = list->allocator;
    if (!a)
        return;
    a->free(a, list->actions);
    a->free(a, list);
}

// Drops one reference; the last one advances the generation.
void drop_ref(zarn_event_action_list_handle handle)
{
    uint32_t n = handle & ZARN_EAL_SLOT_MASK;
    if (n == 0 || n >= ZARN_EAL_SLOTS)
        return;
    volatile uint32_t *w = &g_slots[n].word;
    for (;;) {
        uint32_t cur = load_word(w);
        if ((cur & GEN_MASK) != (handle & GEN_MASK) || (cur & COUNT_MASK) == 0)
            return;
        uint32_t next = (cur & COUNT_MASK) == 1 ? cur + 4095u : cur - 1u;
        if (zarn_atomic_cas(w, cur, next))
            return;
    }
}

void drop_owner(zarn_event_action_list_handle handle)
{
    uint32_t n = handle & ZARN_EAL_SLOT_MASK;
    if (n == 0 || n >= ZARN_EAL_SLOTS)
        return;
    // Only a handle of the slot's current generation still carries the
    // owner's reference.
    uint32_t cur = zarn_atomic_get(&g_slots[n].word);
    if ((cur & GEN_MASK) == (handle & GEN_MASK) && (cur & COUNT_MASK) != 0)
        zarn_atomic_set(&g_slots[n].owned, 0u);
    drop_ref(handle);
}

// Dispatch does not count itself in the slot word.  Each dispatching thread
// has a reader record in which it announces the handle it runs a list from
// (one entry per nesting level, a handler may dispatch again), checks that
// the handle is still current and the holder still names it, and clears
// the entry when done.  The second read of the holder keeps a dispatch
// that was held up since its first from taking a list that reached the
// slot again with the same 20-bit generation, or one given up meanwhile
// that only a counted reader keeps current.  A list
// stays parked in its slot while any entry names the slot: taking the slot
// again, collecting it and waiting for its readers all look at the entries.
// The announcement must be visible before the check reads the slot word: a
// plain store when the collector can make every thread pass a full barrier
// (membarrier), else a locked exchange.
//
// Entry 0 is the outermost dispatch's: it is free exactly when it reads 0,
// so that dispatch needs no depth.  Nested ones take entries 1 on, counted
// by depth.
const uint32_t kDepth = 8;

struct reader {
    uint32_t in[kDepth];
    uint32_t depth; // the next nested entry; the owning thread's own
    uint32_t used;
    reader *next;
};

reader *g_readers;
// Where the fast path looks while a thread cannot take it: before its
// first dispatch, and always when announcements are exchanges.  Entry 0
// never reads free, so every dispatch goes the slow way, which has the
// thread's own record.  Not on the readers' list.
reader g_busy = {{1u}, 1, 1, NULL};
// 1: announcements are plain stores and the collector runs membarrier; 2:
// announcements are exchanges.
uint32_t g_mode;
// Initial-exec: one fs-relative load, also in the shared library, which
// is linked at start (a program that loads it with dlopen needs the
// static TLS to spare).  The fast path's record is kept as its distance
// from g_busy, so that it starts at 0: a thread-local initialiser that
// needs relocating reads 0 in the main thread of a program linked with
// the shared library, whose image is copied before it is relocated.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_fast;
__attribute__((tls_model("initial-exec"))) thread_local reader *t_own;

inline reader *fast_reader()
{
    return reinterpret_cast<reader *>(reinterpret_cast<uintptr_t>(&g_busy) + t_fast);
}

inline void set_fast_reader(reader *r)
{
    t_fast = reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(&g_busy);
}

#if defined(__linux__) && defined(SYS_membarrier) && !defined(__SANITIZE_THREAD__)
#define ZARN_HAVE_MEMBARRIER 1
#endif

uint32_t choose_mode()
{
#ifdef ZARN_DISPATCH_HOOKS
    const char *want = getenv("ZARN_TEST_DISPATCH_MODE");
    if (want && strcmp(want, "exchange") == 0)
        return 2;
#endif
#ifdef ZARN_HAVE_MEMBARRIER
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
        return 1;
#endif
    return 2;
}

// Gives a record back with no announcement and no depth left, for the
// next thread to claim.
void give_back(reader *r)
{
    for (uint32_t d = 0; d < kDepth; d++)
        __atomic_store_n(&r->in[d], 0u, __ATOMIC_RELEASE);
    r->depth = 1;
    __atomic_store_n(&r->used, 0u, __ATOMIC_RELEASE);
}

// A forked child has only the thread that forked: the records of the
// others would name their lists for ever.  The membarrier registration is
// the process's, so the child makes its own.
void after_fork_child()
{
#ifdef ZARN_HAVE_MEMBARRIER
    if (__atomic_load_n(&g_mode, __ATOMIC_RELAXED) == 1)
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
#endif
    for (reader *r = __atomic_load_n(&g_readers, __ATOMIC_SEQ_CST); r; r = r->next)
        if (r != t_own)
            give_back(r);
}

void init_mode()
{
    uint32_t m = choose_mode();
    // A child that could not register again would lose its barriers.
    if (pthread_atfork(NULL, NULL, after_fork_child) != 0)
        m = 2;
    __atomic_store_n(&g_mode, m, __ATOMIC_SEQ_CST);
}

// Once, whichever of the load and the first dispatch comes first.
void settle_mode()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    if (!__atomic_load_n(&g_mode, __ATOMIC_ACQUIRE))
        pthread_once(&once, init_mode);
}

// The kernel registers a process with one thread at once, but with more it
// waits for a grace period (over 20 ms here), which the first dispatch of
// every run would pay.  So the choice is made while the program loads.
__attribute__((constructor)) void choose_mode_at_load() { settle_mode(); }

// Gives the record back when its thread ends, also when it ends inside a
// handler (pthread_exit, cancellation).
struct reader_release {
    reader *r = NULL;
    ~reader_release()
    {
        if (r) {
            t_fast = 0;
            t_own = NULL;
            give_back(r);
        }
    }
};
thread_local reader_release t_release;

reader *claim_reader()
{
    settle_mode();
    reader *r;
    for (r = __atomic_load_n(&g_readers, __ATOMIC_SEQ_CST); r; r = r->next) {
        uint32_t z = 0;
        if (__atomic_compare_exchange_n(&r->used, &z, 1u, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            break;
    }
    if (!r) {
        r = static_cast<reader *>(zarn_stdlib_allocator->alloc(zarn_stdlib_allocator, sizeof(reader)));
        if (!r)
            return NULL;
        memset(r, 0, sizeof *r);
        r->used = 1;
        // Sequentially consistent, as the collectors' reads of the head: a
        // collector that still misses this record is ordered before it, so
        // the thread's first read of a holder sees what that collector saw.
        r->next = __atomic_load_n(&g_readers, __ATOMIC_RELAXED);
        while (!__atomic_compare_exchange_n(&g_readers, &r->next, r, 1, __ATOMIC_SEQ_CST,
                                            __ATOMIC_RELAXED)) {
        }
    }
    r->depth = 1;
    t_release.r = r;
    t_own = r;
    if (__atomic_load_n(&g_mode, __ATOMIC_RELAXED) == 1)
        set_fast_reader(r);
    return r;
}

inline void announce(uint32_t *entry, uint32_t handle)
{
    if (__builtin_expect(__atomic_load_n(&g_mode, __ATOMIC_RELAXED) == 1, 1)) {
        __atomic_store_n(entry, handle, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    } else {
        __atomic_exchange_n(entry, handle, __ATOMIC_SEQ_CST);
    }
}

// The collector's side of the announcement: after this every entry that
// was stored before a slot word change this thread has seen is visible.
void sync_readers()
{
#if defined(__linux__) && defined(SYS_membarrier)
    if (__atomic_load_n(&g_mode, __ATOMIC_SEQ_CST) == 1 && __atomic_load_n(&g_readers, __ATOMIC_SEQ_CST))
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
}

// Whether some dispatch may still run the list parked in slot n.
bool named(uint32_t n)
{
    for (reader *r = __atomic_load_n(&g_readers, __ATOMIC_SEQ_CST); r; r = r->next)
        for (uint32_t d = 0; d < kDepth; d++) {
            uint32_t h = __atomic_load_n(&r->in[d], __ATOMIC_SEQ_CST);
            if (h && (h & ZARN_EAL_SLOT_MASK) == n)
                return true;
        }
    return false;
}

// Lists are freed only under the lock, which the caller holds, so a slot's
// list can be read here even while its last reader leaves.
bool serves(const zarn_instrument *instrument, const zarn_event_action_list *list)
{
    if (!instrument)
        return true;
    if (!list)
        return false;
    for (uint32_t i = 0; i < instrument->events.count; i++)
        if (instrument->events.array[i] == list->event)
            return true;
    return false;
}

// The slots that may hold a reference or a parked list, a bit each, so
// that the collector's work follows the slots in use, not the table's
// size.  A clear bit is a free slot without a list, which nothing outside
// the lock can change.  Read and changed under the lock only.  Slot 0 is
// never used: its bit stays set.
const uint32_t kUsedWords = (ZARN_EAL_SLOTS + 63) / 64;
uint64_t g_used[kUsedWords] = {1};

void mark_used(uint32_t n) { g_used[n / 64] |= 1ull << (n % 64); }
void mark_clean(uint32_t n) { g_used[n / 64] &= ~(1ull << (n % 64)); }

// Calls fn(n) for the used slots from `from` to before `end`, in order,
// until it returns true.
template <typename F>
void for_used(uint32_t from, uint32_t end, F fn)
{
    for (uint32_t w = from / 64; w * 64 < end; w++) {
        uint64_t bits = g_used[w];
        if (w == from / 64)
            bits &= ~0ull << (from % 64);
        for (; bits; bits &= bits - 1) {
            uint32_t n = w * 64 + (uint32_t)__builtin_ctzll(bits);
            if (n >= end)
                return;
            if (n != 0 && fn(n))
                return;
        }
    }
}

// The first slot whose bit is clear; ZARN_EAL_SLOTS when there is none.
uint32_t first_clean()
{
    for (uint32_t w = 0; w < kUsedWords; w++)
        if (~g_used[w]) {
            uint32_t n = w * 64 + (uint32_t)__builtin_ctzll(~g_used[w]);
            return n < ZARN_EAL_SLOTS ? n : ZARN_EAL_SLOTS;
        }
    return ZARN_EAL_SLOTS;
}

// Gives slot n, whose count reads 0 in cur, to list with the owner's
// reference, freeing the list parked there.
void install(uint32_t n, uint32_t cur, zarn_event_action_list *list,
             zarn_event_action_list_handle *handle)
{
    slot &s = g_slots[n];
    free_list(s.list);
    s.list = list;
    mark_used(n);
    zarn_atomic_set(&s.owned, 1u);
    zarn_atomic_set(&s.word, cur + 1u);
    *handle = (cur & GEN_MASK) | n;
}

// Gives list the owner's reference of the first free slot; false when
// every slot is in use.  Free slots are only taken under the lock, and
// readers cannot move a count away from 0, so the word is ours to set.
// The first free slot is a used one below the first clean slot whose
// readers have all left, or else that clean one.  The counts of drained
// slots are read before the readers' announcements are made visible, and
// the announcements are looked at after: a dispatch that passed its check
// on a count since dropped is then seen.
bool take_slot(zarn_event_action_list *list, zarn_event_action_list_handle *handle)
{
    const uint32_t kBatch = 64;
    uint32_t clean = first_clean();
    for (uint32_t from = 1; from < clean;) {
        uint32_t batch[kBatch], words[kBatch], nb = 0, next = clean;
        bool parked = false;
        for_used(from, clean, [&](uint32_t n) {
            uint32_t cur = zarn_atomic_get(&g_slots[n].word);
            if ((cur & COUNT_MASK) != 0)
                return false;
            if (nb == kBatch) {
                next = n;
                return true;
            }
            batch[nb] = n;
            words[nb++] = cur;
            parked = parked || g_slots[n].list;
            return false;
        });
        if (parked)
            sync_readers();
        for (uint32_t i = 0; i < nb; i++) {
            uint32_t n = batch[i];
            if (g_slots[n].list && named(n))
                continue;
            install(n, words[i], list, handle);
            return true;
        }
        from = next;
    }
    if (clean >= ZARN_EAL_SLOTS)
        return false;
    install(clean, zarn_atomic_get(&g_slots[clean].word), list, handle);
    return true;
}

// Runs actions in order, four a turn: with small handlers the taken
// branches (call, return, loop) are most of the cost.
__attribute__((noinline)) void run_many(const zarn_event_action *a, uint32_t count,
                                        void **event_data)
{
    const zarn_event_action *end = a + count;
    for (; end - a >= 4; a += 4) {
        a[0].callback(a[0].user_data, event_data);
        a[1].callback(a[1].user_data, event_data);
        a[2].callback(a[2].user_data, event_data);
        a[3].callback(a[3].user_data, event_data);
    }
    for (; a != end; a++)
        a->callback(a->user_data, event_data);
}

// Runs a published list's actions in order.  One action is called
// straight, so that a dispatch keeps only its record and depth across it.
inline void run_actions(const zarn_event_action_list *list, void **event_data)
{
    const zarn_event_action *a = list->actions;
    uint32_t count = list->count;
    if (__builtin_expect(count == 1, 1))
        a->callback(a->user_data, event_data);
    else
        run_many(a, count, event_data);
}

// The slot word still of the handle's generation with a reference held (the
// owner's, or a counted reader's): the list is published and stays parked.
// With the generations equal the difference is the count, 1 to 4095;
// otherwise it is at least 4096 either way round.  n is the handle's slot
// number, so handle - n is its generation bits.
inline bool current(uint32_t word, uint32_t handle, uint32_t n)
{
    return word + (n - 1u) - handle < COUNT_MASK;
}

// Gives a counted reference back also when a handler leaves by an
// exception or ends its thread.
struct counted_run {
    zarn_event_action_list_handle handle;
    ~counted_run() { drop_ref(handle); }
};

// Ends an announced run also when a handler leaves by an exception or ends
// its thread: the entry is cleared and a nested one's depth restored, as
// after a return.
struct announced_run {
    reader *r;
    uint32_t d;
    // In either order: a signal handler's dispatch in between takes entry
    // d or the next, both done with.
    ~announced_run()
    {
        __atomic_store_n(&r->in[d], 0u, __ATOMIC_RELEASE);
        if (d)
            r->depth = d;
    }
};

// The outermost dispatch's end, the same on every way out.
struct outer_run {
    reader *r;
    ~outer_run() { __atomic_store_n(&r->in[0], 0u, __ATOMIC_RELEASE); }
};

// A dispatch whose first check failed, entry d of r announcing hd (and,
// nested, the depth raised): it follows the holder while it changes, and
// runs the list it names once a check passes.
__attribute__((noinline, cold)) void dispatch_again(const zarn_event_action_list_handle *holder,
                                              void **event_data, reader *r, uint32_t d,
                                              uint32_t hd)
{
    announced_run run = {r, d};
    uint32_t *entry = &r->in[d];
    for (;;) {
        __atomic_store_n(entry, 0u, __ATOMIC_RELEASE);
        uint32_t again = __atomic_load_n(holder, __ATOMIC_SEQ_CST);
        if (again == hd)
            return;
        hd = again;
        ZARN_DISPATCH_STEP(ZARN_STEP_DISPATCH_LOADED);
        uint32_t n = hd & ZARN_EAL_SLOT_MASK;
        if (n == 0)
            return;
        announce(entry, hd);
        ZARN_DISPATCH_STEP(ZARN_STEP_DISPATCH_ANNOUNCED);
        uint32_t cur = __atomic_load_n(&g_slots[n].word, __ATOMIC_SEQ_CST);
        again = __atomic_load_n(holder, __ATOMIC_SEQ_CST);
        if (current(cur, hd, n) && again == hd) {
            run_actions(__atomic_load_n(&g_slots[n].list, __ATOMIC_ACQUIRE), event_data);
            return;
        }
    }
}

// A dispatch that counts itself in the slot word: without a record, or
// nested deeper than it holds.
void dispatch_counted(const zarn_event_action_list_handle *holder, void **event_data)
{
    zarn_event_action_list_handle handle;
    zarn_event_action_list *list;
    if (zarn_event_action_list_read_lock(holder, &handle, &list) != 0 || !list)
        return;
    counted_run run = {handle};
    run_actions(list, event_data);
}

// Every dispatch the fast path leaves: the first of a thread (which
// claims its record), nested ones, and all of them when announcements
// are exchanges.
__attribute__((noinline, cold)) void dispatch_slow(const zarn_event_action_list_handle *holder,
                                             void **event_data)
{
    reader *r = t_own;
    if (!r) {
        r = claim_reader();
        if (!r) {
            dispatch_counted(holder, event_data);
            return;
        }
        // The first dispatch goes the way every later one will.
        if (r == fast_reader()) {
            zarn_dispatch_event(holder, event_data);
            return;
        }
    }
    uint32_t d = 0;
    if (__atomic_load_n(&r->in[0], __ATOMIC_RELAXED) != 0) {
        d = r->depth;
        if (d >= kDepth) {
            dispatch_counted(holder, event_data);
            return;
        }
        // The depth goes up before the entry is used: a dispatch from a
        // signal handler that interrupts this one takes the next entry.
        r->depth = d + 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    uint32_t hd = __atomic_load_n(holder, __ATOMIC_ACQUIRE);
    ZARN_DISPATCH_STEP(ZARN_STEP_DISPATCH_LOADED);
    uint32_t n = hd & ZARN_EAL_SLOT_MASK;
    if (n == 0) {
        if (d)
            r->depth = d;
        return;
    }
    announce(&r->in[d], hd);
    ZARN_DISPATCH_STEP(ZARN_STEP_DISPATCH_ANNOUNCED);
    uint32_t cur = __atomic_load_n(&g_slots[n].word, __ATOMIC_SEQ_CST);
    uint32_t again = __atomic_load_n(holder, __ATOMIC_SEQ_CST);
    if (!current(cur, hd, n) || again != hd) {
        dispatch_again(holder, event_data, r, d, hd);
        return;
    }
    announced_run run = {r, d};
    run_actions(__atomic_load_n(&g_slots[n].list, __ATOMIC_ACQUIRE), event_data);
}

} // namespace

extern "C" {

int zarn_event_action_list_create(zarn_ep_inst *inst, zarn_event *event,
                                  zarn_event_action_list **list)
{
    zarn_assert(zarn_islocked());
    *list = NULL;
    zarn_allocator *a = inst ? inst->allocator : NULL;
    if (!a)
        return ZARN_ERR_NOMEM;
    auto *l = static_cast<zarn_event_action_list *>(a->alloc(a, sizeof(zarn_event_action_list)));
    if (!l)
        return ZARN_ERR_NOMEM;
    l->event = event;
    l->capacity = 0;
    l->count = 0;
    l->actions = NULL;
    l->allocator = a;
    *list = l;
    return 0;
}

void zarn_event_action_list_discard(zarn_event_action_list *list) { free_list(list); }

int zarn_event_action_list_publish(zarn_event_action_list_handle *holder,
                                   zarn_event_action_list *list)
{
    zarn_assert(zarn_islocked());
    zarn_event_action_list_handle h;
    if (!take_slot(list, &h))
        return ZARN_ERR_TABLE_FULL;
    zarn_event_action_list_swap(holder, h);
    return 0;
}

int zarn_event_action_list_alloc(zarn_ep_inst *inst, zarn_event *event,
                                 zarn_event_action_list **list,
                                 zarn_event_action_list_handle *handle)
{
    zarn_assert(zarn_islocked());
    *handle = 0;
    int rc = zarn_event_action_list_create(inst, event, list);
    if (rc != 0)
        return rc;
    if (take_slot(*list, handle))
        return 0;
    free_list(*list);
    *list = NULL;
    return ZARN_ERR_TABLE_FULL;
}

const char *zarn_event_action_list_strerror(int status)
{
    static_assert(ZARN_EAL_LISTS == 4094u, "the text below names the table's size");
    if (status == ZARN_ERR_TABLE_FULL)
        return "event action list table is full (4094 lists)";
    return zarn_strerror(status);
}

int zarn_add_event_action(zarn_ep_inst *inst, zarn_event_action_list *list,
                          zarn_event_action_cb callback, void *user_data)
{
    zarn_assert(zarn_islocked());
    if (list->count >= list->capacity) {
        // Grown with the allocator the list is freed with: the sink adding
        // the action may have another one than the source owning the list.
        zarn_allocator *a = list->allocator ? list->allocator : inst ? inst->allocator : NULL;
        if (!a)
            return ZARN_ERR_NOMEM;
        uint32_t cap = list->capacity ? list->capacity : 1;
        while (cap <= list->count) {
            if (cap > UINT32_MAX / 2)
                return ZARN_ERR_NOMEM;
            cap *= 2;
        }
        if ((size_t)cap > SIZE_MAX / sizeof(zarn_event_action))
            return ZARN_ERR_NOMEM;
        auto *grown = static_cast<zarn_event_action *>(
            a->realloc(a, list->actions, cap * sizeof(zarn_event_action)));
        if (!grown)
            return ZARN_ERR_NOMEM;
        list->actions = grown;
        list->capacity = cap;
    }
    list->actions[list->count].callback = callback;
    list->actions[list->count].user_data = user_data;
    list->count++;
    return 0;
}

void zarn_event_action_list_swap(zarn_event_action_list_handle *holder,
                                 zarn_event_action_list_handle handle)
{
    uint32_t old = zarn_atomic_set(holder, handle);
    drop_owner(old);
}

void zarn_event_action_list_release(zarn_event_action_list_handle *holder)
{
    uint32_t old = zarn_atomic_set(holder, 0u);
    drop_owner(old);
}

int zarn_event_action_list_read_lock(const zarn_event_action_list_handle *holder,
                                     zarn_event_action_list_handle *handle,
                                     zarn_event_action_list **list)
{
    volatile uint32_t *h = const_cast<zarn_event_action_list_handle *>(holder);
    uint32_t hd = load_word(h);
    for (;;) {
        ZARN_DISPATCH_STEP(ZARN_STEP_READ_LOCK_LOADED);
        uint32_t n = hd & ZARN_EAL_SLOT_MASK;
        if (n == 0) {
            *handle = 0;
            *list = NULL;
            return 0;
        }
        if (n >= ZARN_EAL_SLOTS)
            return ZARN_ERR_STALE_HANDLE;
        volatile uint32_t *w = &g_slots[n].word;
        uint32_t cur = load_word(w);
        bool counted = false;
        for (;;) {
            // A count of 0 is a free slot, whose generation a handle from
            // 2^20 reuses ago can carry again.
            if ((cur & GEN_MASK) != (hd & GEN_MASK) || (cur & COUNT_MASK) == 0) {
                uint32_t again = load_word(h);
                if (again != hd)
                    break;
                return ZARN_ERR_STALE_HANDLE;
            }
            if (((cur + 1u) & COUNT_MASK) == 0)
                return ZARN_ERR_TOO_MANY_REFS;
            if (zarn_atomic_cas(w, cur, cur + 1u)) {
                counted = true;
                break;
            }
            cur = load_word(w);
        }
        if (counted) {
            // The holder read again: if it still names the handle, the
            // counted list is the one it names, not another that took the
            // slot with the same generation since the first read.
            uint32_t again = load_word(h);
            if (again == hd) {
                *handle = hd;
                // Read after the reference is ours: the slot cannot be
                // reused or collected while the count is above 0.
                *list = __atomic_load_n(&g_slots[n].list, __ATOMIC_SEQ_CST);
                return 0;
            }
            drop_ref(hd);
            hd = again;
            continue;
        }
        hd = load_word(h);
    }
}

void zarn_event_action_list_read_unlock(zarn_event_action_list_handle handle)
{
    drop_ref(handle);
}

void zarn_event_action_list_gc(void)
{
    zarn_assert(zarn_islocked());
    // The drained slots that still hold a list, their counts read before
    // the announcements are made visible (as in take_slot).
    uint64_t drained[kUsedWords] = {0};
    bool any = false;
    for_used(1, ZARN_EAL_SLOTS, [&](uint32_t n) {
        slot &s = g_slots[n];
        if ((zarn_atomic_get(&s.word) & COUNT_MASK) != 0)
            return false;
        if (!s.list) {
            mark_clean(n);
            return false;
        }
        drained[n / 64] |= 1ull << (n % 64);
        any = true;
        return false;
    });
    if (!any)
        return;
    sync_readers();
    for (uint32_t w = 0; w < kUsedWords; w++)
        for (uint64_t bits = drained[w]; bits; bits &= bits - 1) {
            uint32_t n = w * 64 + (uint32_t)__builtin_ctzll(bits);
            slot &s = g_slots[n];
            uint32_t cur = zarn_atomic_get(&s.word);
            if ((cur & COUNT_MASK) != 0 || named(n) || !zarn_atomic_cas(&s.word, cur, cur + 4096u))
                continue;
            free_list(s.list);
            __atomic_store_n(&s.list, (zarn_event_action_list *)NULL, __ATOMIC_SEQ_CST);
            mark_clean(n);
        }
}

// Entry h (not 0) announces a list given up since, of the instrument's
// events.  Lock held: the list stays parked while the entry names it.
static bool announced_given_up(uint32_t h, const zarn_instrument *instrument)
{
    uint32_t n = h & COUNT_MASK;
    if (n >= ZARN_EAL_SLOTS)
        return false;
    uint32_t cur = zarn_atomic_get(&g_slots[n].word);
    bool gone = (cur & GEN_MASK) != (h & GEN_MASK) || zarn_atomic_get(&g_slots[n].owned) == 0;
    return gone && serves(instrument, g_slots[n].list);
}

bool zarn_event_action_list_own_given_up(const zarn_instrument *instrument)
{
    zarn_assert(zarn_islocked());
    // Only this thread changes its own entries, so they hold still here.
    const reader *r = t_own;
    if (!r)
        return false;
    for (uint32_t d = 0; d < kDepth; d++) {
        uint32_t h = __atomic_load_n(&r->in[d], __ATOMIC_RELAXED);
        if (h && announced_given_up(h, instrument))
            return true;
    }
    return false;
}

bool zarn_event_action_list_reaches(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    bool found = false;
    for_used(1, ZARN_EAL_SLOTS, [&](uint32_t n) {
        const zarn_event_action_list *list = g_slots[n].list;
        if (!zarn_atomic_get(&g_slots[n].owned) || !list || !serves(inst->instrument, list))
            return false;
        const void *binding = zarn_ep_inst_event_action_info_find(inst, list->event);
        for (uint32_t i = 0; i < list->count && !found; i++) {
            const void *ud = list->actions[i].user_data;
            found = ud == inst || (binding && ud == binding);
        }
        return found;
    });
    return found;
}

int zarn_event_action_list_wait_readers(const zarn_instrument *instrument)
{
    zarn_assert(zarn_islocked());
    const uint32_t kMax = 64;
    // The draining slots, taken in batches of kMax with their words; each
    // is done once its word moves to another generation.  `from` is where
    // the next batch starts.
    uint16_t pending[kMax];
    uint32_t pending_word[kMax];
    uint32_t from = 1;
    // A dispatch can only go on naming a list that is still parked in its
    // slot; without a given-up one there is nothing to wait for.
    bool given_up = false;
    int released = 0;
    uint32_t spins = 0;
    auto pause = [&spins] {
        if (++spins < 100) {
            sched_yield();
        } else {
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, NULL);
        }
    };
    for (;;) {
        uint32_t npending = 0;
        uint32_t next = ZARN_EAL_SLOTS;
        for_used(from, ZARN_EAL_SLOTS, [&](uint32_t n) {
            uint32_t cur = zarn_atomic_get(&g_slots[n].word);
            if (zarn_atomic_get(&g_slots[n].owned) != 0 || !serves(instrument, g_slots[n].list))
                return false;
            given_up = true;
            if ((cur & COUNT_MASK) == 0)
                return false;
            if (npending == kMax) {
                next = n;
                return true;
            }
            pending[npending] = (uint16_t)n;
            pending_word[npending++] = cur;
            return false;
        });
        from = next;
        if (!given_up)
            return released;
        // The lock must be free while waiting: handlers may take it.
        if (npending) {
            zarn_unlock();
            released = 1;
            ZARN_DISPATCH_STEP(ZARN_STEP_WAIT_DRAINING);
            for (uint32_t i = 0; i < npending;) {
                uint32_t cur = zarn_atomic_get(&g_slots[pending[i]].word);
                if ((cur & GEN_MASK) != (pending_word[i] & GEN_MASK))
                    i++;
                else
                    pause();
            }
            zarn_lock();
        }
        // Dispatches announced on lists given up since; each is done once
        // its entry changes.  Looked for only now: a dispatch may have
        // passed its check on a counted reader's reference until that was
        // dropped, and the barrier after the drop makes its entry visible.
        uint32_t *entry[kMax];
        uint32_t entry_was[kMax];
        uint32_t nentries = 0;
        bool more = false;
        sync_readers();
        for (reader *r = __atomic_load_n(&g_readers, __ATOMIC_SEQ_CST); r && !more; r = r->next)
            for (uint32_t d = 0; d < kDepth; d++) {
                uint32_t h = __atomic_load_n(&r->in[d], __ATOMIC_SEQ_CST);
                if (!h || !announced_given_up(h, instrument))
                    continue;
                if (nentries == kMax) {
                    more = true;
                    break;
                }
                entry[nentries] = &r->in[d];
                entry_was[nentries] = h;
                nentries++;
            }
        if (nentries) {
            zarn_unlock();
            released = 1;
            ZARN_DISPATCH_STEP(ZARN_STEP_WAIT_ANNOUNCED);
            for (uint32_t i = 0; i < nentries;) {
                if (__atomic_load_n(entry[i], __ATOMIC_SEQ_CST) != entry_was[i])
                    i++;
                else
                    pause();
            }
            zarn_lock();
        }
        if (!more && from >= ZARN_EAL_SLOTS)
            return released;
    }
}

void zarn_dispatch_event(const zarn_event_action_list_handle *holder, void **event_data)
{
    // The outermost dispatch with plain-store announcements; everything
    // else is dispatch_slow's.  A signal handler that interrupts this one
    // before entry 0 is taken takes it itself and gives it back before
    // this goes on; one after goes nested.
    reader *r = fast_reader();
    if (__builtin_expect(__atomic_load_n(&r->in[0], __ATOMIC_RELAXED) != 0, 0)) {
        dispatch_slow(holder, event_data);
        return;
    }
    uint32_t hd = __atomic_load_n(holder, __ATOMIC_ACQUIRE);
    ZARN_DISPATCH_STEP(ZARN_STEP_DISPATCH_LOADED);
    uint32_t n = hd & ZARN_EAL_SLOT_MASK;
    if (__builtin_expect(n == 0, 0))
        return;
    __atomic_store_n(&r->in[0], hd, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    ZARN_DISPATCH_STEP(ZARN_STEP_DISPATCH_ANNOUNCED);
    uint32_t cur = __atomic_load_n(&g_slots[n].word, __ATOMIC_SEQ_CST);
    // The holder still naming the handle: the list is the holder's own,
    // not one that took the slot with the same generation since the holder
    // was read.
    uint32_t again = __atomic_load_n(holder, __ATOMIC_SEQ_CST);
    if (__builtin_expect(!current(cur, hd, n) | (again != hd), 0)) {
        dispatch_again(holder, event_data, r, 0, hd);
        return;
    }
    outer_run run = {r};
    run_actions(__atomic_load_n(&g_slots[n].list, __ATOMIC_ACQUIRE), event_data);
}

#ifdef ZARN_DISPATCH_HOOKS
void (*volatile zarn_dispatch_test_hook)(int step);

uint32_t zarn_dispatch_test_mode(void)
{
    settle_mode();
    return __atomic_load_n(&g_mode, __ATOMIC_SEQ_CST);
}
#endif

void zarn_dispatch_event_unlocked(zarn_event_action_list *list, void **event_data)
{
    if (list)
        run_actions(list, event_data);
}

} // extern "C"
