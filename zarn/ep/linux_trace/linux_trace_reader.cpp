// linux_trace reader thread "perfbuf_read": polls the ring owners and the
// wake pipe, drains every ring through the decoder, runs the start-up scan
// when a start asks for it, frees closed outputs once the rings are drained
// past their last samples, and answers stop's request for a last drain.
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "linux_trace_state.h"

zarn_allocator *lt_wrap_allocator = zarn_stdlib_allocator;

namespace {

// What the start-up scan may set aside per ring.
const size_t MAX_BACKLOG = (size_t)64 << 20;

bool backlog_append(perf_wrap_buffer *b, const uint8_t *p, size_t n)
{
    if (b->used + n > MAX_BACKLOG)
        return false;
    if (b->used + n > b->capacity) {
        size_t cap = b->capacity ? b->capacity : 65536;
        while (cap < b->used + n)
            cap *= 2;
        uint8_t *q = static_cast<uint8_t *>(b->allocator->realloc(b->allocator, b->bytes, cap));
        if (!q)
            return false;
        b->bytes = q;
        b->capacity = cap;
    }
    memcpy(b->bytes + b->used, p, n);
    b->used += n;
    return true;
}

// The records set aside during the scan, after the scan's own events.
void decode_backlogs(lt_state *st)
{
    for (int c = 0; c < st->ncpus; c++) {
        lt_ring &ring = st->rings[c];
        // Cut short, it ends where the ring goes on, at a head.
        if (ring.backlog.used &&
            !perf_decode_piece(&ring.wrap, ring.backlog.bytes, ring.backlog.used, lt_decode_record, st))
            ring.wrap.used = 0;
        perf_wrap_release(&ring.backlog);
    }
}

void ack_drain(lt_state *st, uint64_t asked)
{
    pthread_mutex_lock(&st->drain_mutex);
    if (asked > st->drain_done)
        st->drain_done = asked;
    pthread_cond_broadcast(&st->drain_cond);
    pthread_mutex_unlock(&st->drain_mutex);
}

// Every ring in use gets its wrap buffer; false, said for the ring that
// could not get one.
bool init_wraps(lt_state *st)
{
    for (int c = 0; c < st->ncpus; c++) {
        lt_ring &ring = st->rings[c];
        if (!ring.map)
            continue;
        ring.wrap.allocator = lt_wrap_allocator;
        if (perf_wrap_reserve(&ring.wrap, 0))
            continue;
        if (lt_catalogue.per_cpu_buffers)
            lt_report(LT_PLAIN, "Error initializing wrap buffer %u: %s\n", (unsigned)c,
                      zarn_strerror(ZARN_ERR_NOMEM));
        else
            lt_report(LT_PLAIN, "Error initializing wrap buffer: %s\n", zarn_strerror(ZARN_ERR_NOMEM));
        return false;
    }
    return true;
}

void *reader_main(void *arg)
{
    lt_state *st = static_cast<lt_state *>(arg);
    if (prctl(PR_SET_NAME, "perfbuf_read", 0, 0, 0) != 0)
        lt_report(LT_PERROR, "Error setting thread name");
    bool ready = init_wraps(st);
    // The reader sleeps until the kernel wakes it, once half a ring is
    // written (every wake-up field 0), or for 100 ms.  Under a flood,
    // draining again at once lost more records (the scheduler gives a
    // thread that keeps the CPU a smaller share than one that sleeps), and
    // naps sized to the flow lost no fewer.
    while (ready && !st->stop_flag.load(std::memory_order_acquire)) {
        int n = poll(st->pollfds, st->npollfds, 100);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            lt_report(LT_PLAIN, "Error poll()ing for %u events: %s", (unsigned)st->npollfds, strerror(errno));
            break;
        }
        // A drain asked for before this point is answered by the one below.
        pthread_mutex_lock(&st->drain_mutex);
        uint64_t asked = st->drain_asked;
        pthread_mutex_unlock(&st->drain_mutex);
        if (st->pollfds[0].revents & POLLIN) {
            char buf[64];
            while (read(st->wake[0], buf, sizeof buf) > 0) {
            }
            // The outputs closed so far go once the rings are drained.
            pthread_mutex_lock(&st->mutex);
            while (lt_output *o = st->retiring) {
                st->retiring = o->next;
                o->next = st->dying;
                st->dying = o;
            }
            pthread_mutex_unlock(&st->mutex);
        }
        if (st->scan_requested.exchange(false)) {
            lt_scan(st);
            decode_backlogs(st);
        }
        for (int c = 0; c < st->ncpus; c++) {
            lt_ring &ring = st->rings[c];
            if (ring.map)
                perf_drain_ring(ring.map, ring.data, st->data_size, &ring.tail, &ring.wrap, lt_decode_record, st);
        }
        if (st->dying) {
            // Every sample written before those closes has been read now.
            pthread_mutex_lock(&st->mutex);
            while (lt_output *o = st->dying) {
                st->dying = o->next;
                lt_output_free(st, o);
            }
            pthread_mutex_unlock(&st->mutex);
        }
        if (asked > 0)
            ack_drain(st, asked);
    }
    for (int c = 0; c < st->ncpus; c++) {
        perf_wrap_release(&st->rings[c].wrap);
        perf_wrap_release(&st->rings[c].backlog);
    }
    pthread_mutex_lock(&st->drain_mutex);
    st->reader_gone = true;
    pthread_cond_broadcast(&st->drain_cond);
    pthread_mutex_unlock(&st->drain_mutex);
    return nullptr;
}

} // namespace

void lt_wake_reader(lt_state *st)
{
    char c = 1;
    if (write(st->wake[1], &c, 1) != 1)
        lt_report(LT_PERROR, "Error waking reader thread, not updating file descriptor list");
    else
        sched_yield();
}

int lt_reader_start(lt_state *st)
{
    // Only the ring owners are polled: every event redirected into a ring
    // wakes its owner, and a poll over thousands of outputs' descriptors
    // would cost more than the records.
    st->pollfds[0] = pollfd{st->wake[0], POLLIN, 0};
    st->npollfds = 1;
    for (int c = 0; c < st->ncpus; c++)
        if (st->rings[c].fd >= 0)
            st->pollfds[st->npollfds++] = pollfd{st->rings[c].fd, POLLIN, 0};
    int e = pthread_create(&st->thread, nullptr, reader_main, st);
    if (e != 0) {
        lt_report(LT_PLAIN, "Error creating reader_thread: %s\n", strerror(e));
        return 1;
    }
    st->thread_started = true;
    return 0;
}

void lt_reader_stop(lt_state *st)
{
    st->stop_flag.store(true, std::memory_order_release);
    if (!st->thread_started)
        return;
    lt_wake_reader(st);
    // Sinks on the reader may wait for the lock this thread holds.
    int held = zarn_islocked();
    if (held)
        zarn_unlock();
    int e = pthread_join(st->thread, nullptr);
    if (held)
        zarn_lock();
    if (e != 0)
        lt_report(LT_PLAIN, "Error joining buffer thread: %s\n", strerror(e));
    st->thread_started = false;
}

// Sinks on the reader may wait for the library lock: it is given up
// meanwhile.
void lt_drain_now(lt_state *st)
{
    if (!st->thread_started || pthread_equal(pthread_self(), st->thread))
        return;
    pthread_mutex_lock(&st->drain_mutex);
    uint64_t asked = ++st->drain_asked;
    pthread_mutex_unlock(&st->drain_mutex);
    lt_wake_reader(st);
    int held = zarn_islocked();
    if (held)
        zarn_unlock();
    pthread_mutex_lock(&st->drain_mutex);
    while (st->drain_done < asked && !st->reader_gone)
        pthread_cond_wait(&st->drain_cond, &st->drain_mutex);
    pthread_mutex_unlock(&st->drain_mutex);
    if (held)
        zarn_lock();
}

void lt_scan_keep_rings(lt_state *st)
{
    for (int c = 0; c < st->ncpus; c++) {
        lt_ring &r = st->rings[c];
        if (!r.map)
            continue;
        uint8_t *ctrl = static_cast<uint8_t *>(r.map);
        uint64_t head = __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + PERF_DATA_HEAD), __ATOMIC_ACQUIRE);
        uint64_t avail = head - r.tail;
        // A broken ring is left to the drain; a full backlog to the kernel.
        if (avail == 0 || avail > st->data_size)
            continue;
        size_t pos = (size_t)(r.tail & (st->data_size - 1));
        size_t first = avail < st->data_size - pos ? (size_t)avail : st->data_size - pos;
        size_t before = r.backlog.used;
        if (!backlog_append(&r.backlog, r.data + pos, first) ||
            (avail > first && !backlog_append(&r.backlog, r.data, (size_t)avail - first))) {
            r.backlog.used = before;
            continue;
        }
        r.tail = head;
        __atomic_store_n(reinterpret_cast<uint64_t *>(ctrl + PERF_DATA_TAIL), head, __ATOMIC_RELEASE);
    }
}
