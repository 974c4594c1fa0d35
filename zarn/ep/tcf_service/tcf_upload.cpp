// tcf_upload: encodes the events it receives into a log ring and serves
// the bytes as the virtual stream "Zarn event stream" (its result vs_id).
// The producer only encodes and counts; the dispatch thread copies ready
// chunks into the stream, at most once per 0.1 s unless half the ring is
// pending or the ring is full.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_log.h>
#include <zarn/zarn_ostream.h>
#include <zarn/zarn_stream.h>
#include <zarn/zarn_tcf_service.h>

#include "tcf.h"
#include "tcf_upload.h"
#include "../record_lock.h"

using namespace zarn_ep_kit;

namespace {

const unsigned long flush_delay_us = 100000;

// The ring and the stream's buffer are each buffer_size bytes, allocated at
// creation: 16 MiB (a thousand times the default) bounds one upload to
// 32 MiB, so that a client cannot make the host take gigabytes at once.
const uint32_t max_buffer_size = 16u << 20;

// A record is encoded straight into the ring when at least this much lies
// free in one piece; otherwise, or when it does not fit, through the log
// stream, which wraps and waits for room.
const uint32_t direct_min = 256;

// The writer's output: the log stream, counting the bytes it took, so that
// the dispatch thread knows where the last whole record ends.
struct counting_stream {
    zarn_ostream ops;
    zarn_ostream *to;
    uint32_t bytes;         // producer
};

struct upload_state {
    zarn_ep_lock::record_lock encoding;
    zarn_slog_encoded *writer;
    zarn_ostream *ostream;
    uint32_t threshold;
    // Bytes encoded and bytes handed to the stream, each counted by one
    // side alone (modulo 2^32; what is pending is far below that): the
    // producer then only reads the dispatch thread's line, never writes it.
    uint32_t produced;      // atomic, written under the encoding lock
    // What the producer alone writes stays off the cache line of what the
    // dispatch thread writes, so taking the lock needs no line of its.
    char producer_line_end[64];
    uint32_t consumed;      // atomic, written by the dispatch thread
    VirtualStream *vs;
    zarn_log *log;
    uint32_t timer_armed;   // atomic
    uint32_t flush_posted;  // atomic
    uint32_t refused;       // atomic: events the log stream did not take
    uint32_t producer_waits;  // atomic: the producer found the log full
    counting_stream out;
    uint32_t whole;         // atomic: bytes in the log up to the last whole record
    int cut;                // producer: a record was left part written
    int draining;           // dispatch thread
    int passing;            // dispatch thread: a record too big for the ring goes as it comes
    uint32_t passing_from;  // dispatch thread: whole when it began
};

// The ring's pages are taken at once while the upload is made: faulted in
// one by one by the producer's first pass they cost it far more. Where the
// system cannot, they are faulted in as before.
void populate(void *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1);
    uintptr_t to = ((uintptr_t)p + n) & ~(page - 1);
    if (to > from)
        (void)madvise((void *)from, to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

// Encoded, not yet in the stream. The dispatch thread may take bytes the
// producer has written but not counted yet: that reads as none pending.
uint32_t pending_bytes(upload_state *st)
{
    uint32_t produced = __atomic_load_n(&st->produced, __ATOMIC_ACQUIRE);
    uint32_t consumed = __atomic_load_n(&st->consumed, __ATOMIC_ACQUIRE);
    int32_t d = (int32_t)(produced - consumed);
    return d > 0 ? (uint32_t)d : 0;
}

// Bytes of whole records (and the header) in the log not yet handed on:
// the bytes past them belong to a record the producer is still writing.
int32_t whole_bytes(upload_state *st)
{
    uint32_t whole = __atomic_load_n(&st->whole, __ATOMIC_ACQUIRE);
    return (int32_t)(whole - __atomic_load_n(&st->consumed, __ATOMIC_RELAXED));
}

int counting_put(zarn_ostream *s, int ch)
{
    auto *c = reinterpret_cast<counting_stream *>(s);
    int rc = c->to->put(c->to, ch);
    if (rc == 0)
        c->bytes++;
    return rc;
}

int counting_write(zarn_ostream *s, const void *data, size_t len)
{
    auto *c = reinterpret_cast<counting_stream *>(s);
    int rc = c->to->write(c->to, data, len);
    if (rc == 0)
        c->bytes += (uint32_t)len;
    return rc;
}

bool abandoned(upload_state *st)
{
    return st->ostream &&
           __atomic_load_n(&reinterpret_cast<zarn_logstream *>(st->ostream)->abandoned, __ATOMIC_ACQUIRE) != 0;
}

bool claim(uint32_t *flag)
{
    uint32_t zero = 0;
    return __atomic_compare_exchange_n(flag, &zero, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Copies what the stream accepts; the rest stays in the log. Handing data
// to the stream can serve a waiting read and so call back for more: that
// nested call finds the drain running and leaves the work to it. While the
// producer waits for room, a reader that does not read is given up on.
// Only whole records go, so that a producer let go part way through one
// leaves nothing cut in the stream; a record the ring cannot hold whole
// (the producer waits with nothing else in the ring) goes as it comes.
void drain(upload_state *st)
{
    if (st->draining)
        return;
    st->draining = 1;
    bool waits = __atomic_exchange_n(&st->producer_waits, 0, __ATOMIC_ACQ_REL) != 0;
    if (!st->passing && waits && whole_bytes(st) <= 0) {
        st->passing = 1;
        st->passing_from = __atomic_load_n(&st->whole, __ATOMIC_ACQUIRE);
    }
    for (;;) {
        uint32_t avail;
        const void *p = zarn_log_read_reserve(st->log, &avail);
        if (!p || avail == 0)
            break;
        if (st->passing && (__atomic_load_n(&st->whole, __ATOMIC_ACQUIRE) != st->passing_from || abandoned(st)))
            st->passing = 0;
        if (!st->passing) {
            int32_t whole = whole_bytes(st);
            if (whole <= 0)
                break;
            if (avail > (uint32_t)whole)
                avail = (uint32_t)whole;
        }
        const char *bytes = static_cast<const char *>(p);
        int taken = waits ? virtual_stream_add_overflow(st->vs, bytes, avail)
                          : virtual_stream_add_data(st->vs, bytes, avail, 0);
        if (taken <= 0)
            break;
        uint32_t n = (uint32_t)taken;
        __atomic_store_n(&st->consumed, __atomic_load_n(&st->consumed, __ATOMIC_RELAXED) + n, __ATOMIC_RELEASE);
        zarn_log_read_commit(st->log, n);
    }
    st->draining = 0;
}

void flush_now(void *arg)
{
    auto *st = static_cast<upload_state *>(arg);
    __atomic_store_n(&st->flush_posted, 0, __ATOMIC_RELEASE);
    drain(st);
}

void flush_timed(void *arg)
{
    auto *st = static_cast<upload_state *>(arg);
    __atomic_store_n(&st->timer_armed, 0, __ATOMIC_RELEASE);
    drain(st);
}

void post_flush(upload_state *st)
{
    if (claim(&st->flush_posted))
        post_event(flush_now, st);
}

// The log is full: the producer waits until a flush makes room. It is
// called again at each of the producer's waits, so a reader that stops
// reading holds the producer only until the stream gives up on it.
void wake(void *arg)
{
    auto *st = static_cast<upload_state *>(arg);
    __atomic_store_n(&st->producer_waits, 1, __ATOMIC_RELEASE);
    post_flush(st);
}

void stream_event(VirtualStream *, int code, void *arg)
{
    if (code != VS_EVENT_SPACE_AVAILABLE)
        str_exception(ERR_OTHER, "Unhandled stream callback\n");
    drain(static_cast<upload_state *>(arg));
}

// The record's bytes in the ring, 0 when none were written.
int64_t encode_record(upload_state *st, zarn_event *event, void **data)
{
    uint32_t avail;
    uint8_t *room = static_cast<uint8_t *>(zarn_log_write_reserve_min(st->log, direct_min, &avail));
    size_t n = room ? zarn_slog_encoded_mwrite(st->writer, event, data, room, avail) : 0;
    if (n) {
        zarn_log_write_commit(st->log, (uint32_t)n);
        st->out.bytes += (uint32_t)n;
        return (int64_t)n;
    }
    // A new event is described first; the record may wrap or wait.
    return zarn_slog_encoded_write(st->writer, event, data);
}

void upload_handler(zarn_event_action_info *info, void **data)
{
    upload_state *st = private_of<upload_state>(info);
    bool fast = st->encoding.lock();
    // Past a record left part written (its producer let go while the
    // ring was full) nothing more can follow it in the stream.
    uint32_t at = st->log->write;
    uint32_t before = st->out.bytes;
    int64_t n = st->cut ? 0 : encode_record(st, info->event, data);
    if (n <= 0) {
        if (st->log->write != at || st->out.bytes != before)
            st->cut = 1;
        st->encoding.unlock(fast);
        __atomic_fetch_add(&st->refused, 1, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&st->whole, st->out.bytes, __ATOMIC_RELEASE);
    uint32_t add = (uint32_t)n;
    // Counted under the lock: one writer at a time, a plain add.
    uint32_t produced = __atomic_load_n(&st->produced, __ATOMIC_RELAXED) + add;
    __atomic_store_n(&st->produced, produced, __ATOMIC_RELEASE);
    st->encoding.unlock(fast);
    int32_t d = (int32_t)(produced - add - __atomic_load_n(&st->consumed, __ATOMIC_ACQUIRE));
    uint32_t old = d > 0 ? (uint32_t)d : 0;
    if (old < st->threshold && old + add >= st->threshold)
        post_flush(st);
    else if (!__atomic_load_n(&st->timer_armed, __ATOMIC_ACQUIRE) && claim(&st->timer_armed))
        post_event_with_delay(flush_timed, st, flush_delay_us);
}

struct stream_setup {
    upload_state *st;
    uint32_t size;
    int err;
    char id[256];
};

void create_stream(void *arg)
{
    auto *s = static_cast<stream_setup *>(arg);
    s->err = virtual_stream_create("Zarn event stream", nullptr, s->size, VS_ENABLE_REMOTE_READ, stream_event,
                                   s->st, &s->st->vs);
    if (s->err == 0)
        virtual_stream_get_id(s->st->vs, s->id, sizeof s->id);
}

void cancel_flushes(void *arg)
{
    cancel_event(flush_now, arg, 0);
    cancel_event(flush_timed, arg, 0);
}

// Hands the whole rest of the log to the stream, then its end; the stream
// stays with its readers until they have read the end or go away.
void finish_stream(void *arg)
{
    auto *st = static_cast<upload_state *>(arg);
    if (!st->vs)
        return;
    cancel_flushes(st);
    // A read served on the way must not start a drain of its own.
    st->draining = 1;
    // The producers are gone: what lies past the last whole record is one
    // they were let go in the middle of, and is not sent.
    int32_t whole = whole_bytes(st);
    uint32_t left = whole > 0 ? (uint32_t)whole : 0;
    uint32_t dropped = 0;
    for (;;) {
        uint32_t avail;
        const void *p = zarn_log_read_reserve(st->log, &avail);
        if (!p || avail == 0)
            break;
        uint32_t n = avail < left ? avail : left;
        if (n && virtual_stream_add_tail(st->vs, static_cast<const char *>(p), n) < 0)
            break;
        left -= n;
        dropped += avail - n;
        zarn_log_read_commit(st->log, avail);
    }
    st->draining = 0;
    if (whole < 0 || dropped)
        fprintf(stderr, "tcf_upload: the event stream ends without its last, unfinished record\n");
    __atomic_store_n(&st->consumed, __atomic_load_n(&st->produced, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    uint32_t refused = __atomic_load_n(&st->refused, __ATOMIC_ACQUIRE);
    if (refused)
        fprintf(stderr, "tcf_upload: %u events of the event stream were not sent\n", refused);
    if (virtual_stream_add_data(st->vs, nullptr, 0, 1) < 0)
        puts("Failed to add EOS marker");
    virtual_stream_delete(st->vs);
    st->vs = nullptr;
}

void free_state(zarn_ep_inst *inst)
{
    upload_state *st = private_of<upload_state>(inst);
    if (!st)
        return;
    if (st->vs)
        zarn_post_event_sync(finish_stream, st);
    if (st->writer)
        zarn_slog_encoded_delete(st->writer);
    if (st->ostream)
        inst->allocator->free(inst->allocator, st->ostream);
    if (st->log)
        inst->allocator->free(inst->allocator, st->log);
    private_delete(inst);
}

int upload_create(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    upload_state *st = private_new<upload_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    uint32_t size = (uint32_t)member_uint(inst, "buffer_size", 4);
    if (size < ZARN_LOG_MIN_SIZE || size > max_buffer_size) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "tcf_upload: buffer_size %u is outside %u to %u", size,
                       ZARN_LOG_MIN_SIZE, max_buffer_size);
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    st->log = zarn_log_create(size, a);
    if (!st->log) {
        free_state(inst);
        return ZARN_ERR_NOMEM;
    }
    populate(st->log, sizeof(zarn_log) + size);
    stream_setup setup = {st, size, 0, ""};
    zarn_post_event_sync(create_stream, &setup);
    if (setup.err != 0) {
        st->vs = nullptr;
        free_state(inst);
        return ZARN_ERR_UNAVAILABLE;
    }
    int rc = zarn_logstream_open_output(st->log, a, &st->ostream, wake, st);
    st->out.ops.put = counting_put;
    st->out.ops.write = counting_write;
    st->out.to = st->ostream;
    if (rc == 0)
        rc = zarn_slog_encoded_create(inst->instrument, &st->out.ops, &st->writer);
    // The header may go on its own.
    if (rc == 0)
        __atomic_store_n(&st->whole, st->out.bytes, __ATOMIC_RELEASE);
    zarn_slot id = {};
    zarn_slot_set_ptr(&id, 0, setup.id);
    if (rc == 0)
        rc = zarn_value_store(inst->workarea_type, zarn_ep_inst_workarea(inst), "vs_id", &id,
                              zarn_type_allocator(inst->workarea_type));
    if (rc != 0) {
        free_state(inst);
        return rc;
    }
    st->threshold = size / 2;
    uint32_t *ver = static_cast<uint32_t *>(member(inst, "stream_version"));
    if (ver)
        *ver = 0;
    return 0;
}

int upload_start(zarn_ep_inst *inst)
{
    upload_state *st = private_of<upload_state>(inst);
    uint32_t pend = pending_bytes(st);
    __atomic_store_n(&st->flush_posted, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&st->timer_armed, 0, __ATOMIC_RELEASE);
    zarn_ep_inst_state_started(inst);
    if (pend >= st->threshold)
        post_flush(st);
    else if (pend > 0 && claim(&st->timer_armed))
        post_event_with_delay(flush_timed, st, flush_delay_us);
    return 0;
}

int upload_stop(zarn_ep_inst *inst)
{
    zarn_post_event_sync(cancel_flushes, private_of<upload_state>(inst));
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

void upload_delete(zarn_ep_inst *inst)
{
    free_state(inst);
}

// The ring and the stream were sized at creation: buffer_size can only be
// given again as it is.
int upload_update_settings(zarn_ep_inst *inst, uint32_t count, const zarn_ep_setting *settings)
{
    uint64_t size = member_uint(inst, "buffer_size", 4);
    for (uint32_t k = 0; k < count; k++) {
        if (strcmp(settings[k].name, "buffer_size") != 0)
            continue;
        uint64_t want = zarn_slot_get_u64(&settings[k].value);
        if (want != size) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "tcf_upload: buffer_size is fixed at creation (%u), %llu cannot be applied",
                           (unsigned)size, (unsigned long long)want);
            return ZARN_ERR_LOGIC;
        }
    }
    return 0;
}

const char *const in_any[] = {"t[zarn.wildcard]"};
const zarn_ep_input upload_inputs[] = {{1, in_any, upload_handler}};
const zarn_ep_output upload_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec upload_spec = {
    .name = "tcf_upload",
    .create = upload_create,
    .delete_ = upload_delete,
    .start = upload_start,
    .stop = upload_stop,
    .get_sink_event_actions = sink_actions,
    .types = "N[zarn.setting_result]S[tcf_upload.workarea,v[buffer_size,L,n[zarn.setting],16000]"
             "v[stream_version,I]v[vs_id,s,n[zarn.setting_result]]]"
             "S[zarn.metadata,v[eid,Q]v[event_data,a[s]]]S[zarn.wildcard]",
    .workarea = "t[tcf_upload.workarea]",
    .input_count = 1,
    .inputs = upload_inputs,
    .output_count = 1,
    .outputs = upload_outputs,
    .update_settings = upload_update_settings,
};

registration g_registration = {&upload_spec, 0};

}  // namespace

extern "C" int zarn_tcf_upload_register(void)
{
    return g_registration.add();
}

void tcf_upload_release_producers(zarn_instrument *instrument)
{
    void *it;
    for (zarn_ep_inst *e = zarn_ep_inst_iter_first(instrument, &it); e; e = zarn_ep_inst_iter_next(&it)) {
        upload_state *st = e->spec == &upload_spec ? private_of<upload_state>(e) : nullptr;
        if (st && st->ostream)
            zarn_logstream_abandon(st->ostream);
    }
}
