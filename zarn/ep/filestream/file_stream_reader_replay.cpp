// file_stream_reader: the replay loop its worker runs, from the stream
// header to the end of the file, the range's end or a stop.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>

#include "file_stream_reader_state.h"

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

namespace zarn_fsr {

namespace {

void dispatch_slot(reader_state *st, int i, const void *second)
{
    slot &s = st->slots[i];
    if (!s.event)
        return;
    void *values[2] = {NULL, const_cast<void *>(second)};
    zarn_dispatch_event(&s.handle, values);
}

// A followed file that is now shorter than the position read to was cut
// (and perhaps written anew): what follows is no longer the stream read.
bool cut_short(zarn_ep_inst *inst, reader_state *st, off_t rec)
{
    if (st->known_size >= (uint64_t)rec)
        return false;
    error(inst, ZARN_ERR_UNAVAILABLE,
          "file_stream_reader: \"%s\" is now %llu bytes long, shorter than the replay position "
          "0x%llx; the replay ends",
          filename_of(inst), (unsigned long long)st->known_size, (unsigned long long)rec);
    return true;
}

// A pipe's read waits for its writer only while the replay runs.
int still_running(void *arg)
{
    auto *st = static_cast<reader_state *>(arg);
    return !stop_asked(st) && st->worker.running();
}

// The records of one id that follow a checked one, while no sink receives
// them, checked in one walk over the window's bytes: up to the next
// running check, the range's events and what the file held when measured.
// Any other record is left to the replay loop.
void check_run(reader_state *st, uint64_t id, entry_word *word, bool silent, uint64_t range_start,
               uint64_t range_end, unsigned *until_check)
{
    uint64_t max = *until_check;
    if (!silent && range_end && range_end - st->sequence - 1 < max)
        max = range_end - st->sequence - 1;
    if (!silent && st->slots[SLOT_RANGE_START].event && st->sequence < range_start &&
        range_start - st->sequence < max)
        max = range_start - st->sequence;
    zarn_slog_window *w = &st->win;
    if (max == 0 || st->pos < w->base || st->pos - w->base >= w->have)
        return;
    uint64_t stop = w->base + w->have;
    if (!w->sequential && st->known_size < stop)
        stop = st->known_size;
    if (stop <= st->pos)
        return;
    const uint8_t *from = w->buf + (st->pos - w->base), *next;
    size_t n = zarn_slog_plan_check_run(word->plan, id, from, w->buf + (stop - w->base),
                                        w->buf + w->have, (size_t)max, &st->stop_asked,
                                        silent ? NULL : &word->handle, &next);
    st->pos += (uint64_t)(next - from);
    st->sequence += n;
    *until_check -= (unsigned)n;
}

} // namespace

void reader_body(void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    reader_state *st = state_of(inst);
    uint32_t eof_poll = (uint32_t)member_uint(inst, "eof_poll", 4);
    uint64_t range_start = member_uint(inst, "range_start", 8);
    uint64_t range_end = member_uint(inst, "range_end", 8);
    // range_start equal to a non-zero range_end: read through, dispatch nothing.
    bool silent = range_end && range_start == range_end;
    // The entry of the id last looked up: binding may move the map's
    // entries, so a metadata record forgets it.
    uint64_t last_id = 0;
    zarn_remote_event *last = NULL;
    unsigned until_check = 0;
    st->skipped = 0;
    st->win.keep_waiting = still_running;
    st->win.gave_up = 0;
    // The file may have changed since the last run.
    zarn_slog_window_drop(&st->win);
    if (st->win.sequential && st->pos < st->win.base) {
        error(inst, ZARN_ERR_UNAVAILABLE,
              "file_stream_reader: \"%s\" cannot seek (a pipe or the like): the replay cannot go "
              "back to 0x%llx, where its settings put it; the replay ends",
              filename_of(inst), (unsigned long long)st->pos);
        goto end;
    }
    if (st->pos == 0) {
        for (;;) {
            int h = zarn_slog_window_stream_header(&st->win, &st->pos);
            if (h > 0)
                break;
            // Refused: read as records from the start, the indicators cleared.
            st->pos = 0;
            st->eof = false;
            if (!(h < 0 && eof_poll))
                break;
            st->worker.sleep_ms(eof_poll);
            zarn_slog_window_drop(&st->win);
            if (!st->worker.running())
                return;
        }
    }
    if (!silent && range_end && st->sequence >= range_end)
        goto end;
    if (st->start_pending && st->slots[SLOT_START].event) {
        uint64_t seq = st->sequence;
        dispatch_slot(st, SLOT_START, &seq);
        st->start_pending = 0;
    }
    if (st->slots[SLOT_START_DISPATCH].event) {
        uint32_t cd = (uint32_t)member_uint(inst, "client_data", 4);
        dispatch_slot(st, SLOT_START_DISPATCH, &cd);
    }
    st->known_size = file_size(st->file);
    // A stop request is honoured between any two records.
    for (;;) {
        if (stop_asked(st))
            break;
        if (until_check-- == 0) {
            until_check = running_check_every - 1;
            if (!st->worker.running())
                break;
        }
        uint64_t rec = st->pos;
        uint64_t len = 0, id = 0, start = 0;
        const uint8_t *p;
        // Both numbers of a header fit in 20 bytes.
        size_t n = zarn_slog_window_at(&st->win, rec, 20, &p, 0);
        size_t used;
        int r = zarn_slog_record_header(p, n, &len, &id, &used);
        // Cut short by the end of the file as last read: read again, the
        // file may have grown.
        if (r < 0 && n < 20 && st->win.at_end) {
            n = zarn_slog_window_at(&st->win, rec, 20, &p, 1);
            r = zarn_slog_record_header(p, n, &len, &id, &used);
        }
        if (st->win.gave_up)
            break;
        bool wait = false;
        if (r < 0) {
            // The FILE reader would have met the end of the file here.
            bool at_end = (r == -1 || r == -2) && !st->win.err;
            if (at_end)
                st->eof = true;
            if (at_end && eof_poll) {
                wait = true;
            } else if (at_end && r == -1 && used == 0) {
                goto end;
            } else {
                st->pos = rec + used;
                zarn_dispatch_error(inst, ZARN_ERR_LOGIC); // a damaged stream fails the run
                st->worker.fail(stdout, "Error decoding event header @ 0x%llx\n",
                                (unsigned long long)st->pos);
                return;
            }
        } else if (st->win.sequential) {
            // No size to compare with: the record is whole once its bytes came.
            start = rec + (uint64_t)r;
            size_t whole = used + (size_t)len;
            if (len > SIZE_MAX / 2 || zarn_slog_window_at(&st->win, rec, whole, &p, 1) < whole) {
                if (st->win.gave_up)
                    break;
                if (eof_poll && !st->win.err) {
                    wait = true;
                } else {
                    st->pos = start;
                    zarn_dispatch_error(inst, ZARN_ERR_LOGIC);
                    st->worker.fail(stdout, "Error decoding event header @ 0x%llx\n",
                                    (unsigned long long)rec);
                    return;
                }
            }
        } else {
            start = rec + (uint64_t)r;
            if (start > st->known_size || len > st->known_size - start)
                st->known_size = file_size(st->file);
            if (start > st->known_size || len > st->known_size - start) {
                if (eof_poll) {
                    wait = true;
                } else {
                    st->pos = start;
                    zarn_dispatch_error(inst, ZARN_ERR_LOGIC);
                    st->worker.fail(stdout, "Error decoding event header @ 0x%llx\n",
                                    (unsigned long long)rec);
                    return;
                }
            }
        }
        if (wait) {
            st->worker.sleep_ms(eof_poll);
            st->eof = false;
            st->win.err = 0;
            zarn_slog_window_drop(&st->win);
            st->known_size = file_size(st->file);
            if (!st->win.sequential && cut_short(inst, st, rec))
                goto end;
            until_check = 0;
            continue;
        }
        if (id == 0) {
            last = NULL;
            zarn_lock();
            int rc = bind_metadata(inst, st, start, len, rec);
            zarn_unlock();
            if (rc) {
                zarn_dispatch_error(inst, rc);
                st->worker.fail(stdout, "error binding new event: seqno=%llu: %s\n",
                                (unsigned long long)st->sequence, zarn_strerror(rc));
                return;
            }
            // The metadata decoder read exactly len bytes.
            st->pos = start + len;
            continue;
        }
        if (!silent && st->sequence == range_start && st->slots[SLOT_RANGE_START].event) {
            uint64_t seq = st->sequence;
            dispatch_slot(st, SLOT_RANGE_START, &seq);
        }
        zarn_event *ev;
        entry_word *word;
        if (id < direct_ids && st->direct[id].event) {
            ev = st->direct[id].event;
            word = st->direct[id].word;
        } else {
            zarn_remote_event *e = last && id == last_id ? last : zarn_event_map_lookup(st->map, id);
            last = e;
            last_id = id;
            if (!e || !e->event) {
                error(inst, ZARN_ERR_UNRESOLVED,
                      "file_stream_reader: \"%s\": the record @ 0x%llx has event id %llu, which "
                      "no metadata record describes; the replay ends",
                      filename_of(inst), (unsigned long long)rec, (unsigned long long)id);
                goto end;
            }
            ev = e->event;
            word = static_cast<entry_word *>(e->client_data);
            // A binding never changes once made.
            if (id < direct_ids)
                st->direct[id] = {ev, word};
        }
        // Records no sink receives are checked, not decoded: a record that
        // fails the check is decoded, for the decoder's verdict.
        bool unheard = false;
        if (__atomic_load_n(&word->no_slot, __ATOMIC_RELAXED)) {
            st->skipped++;
        } else {
            // Decoded in place from the window, most often from the bytes
            // the header came with.
            size_t got;
            size_t here = st->win.have - (size_t)(rec - st->win.base);
            if (len <= here - used) {
                p += used;
                got = (size_t)len;
            } else {
                got = len <= SIZE_MAX / 2 ? zarn_slog_window_at(&st->win, start, (size_t)len, &p, 1) : 0;
            }
            unheard = word->plan && (silent || !__atomic_load_n(&word->handle, __ATOMIC_RELAXED));
            if (unheard && got == len && zarn_slog_plan_check(word->plan, p, p + len) == 0)
                goto checked;
            unheard = false;
            // Compiled records decode their strings as views into the
            // window, which is the reader's own memory: a string's NUL
            // takes the byte behind it, the next record's first one for a
            // string last, which is put back once the record is done.
            uint8_t *q = const_cast<uint8_t *>(p);
            uint8_t behind = got == len ? q[len] : 0;
            if (got < len ||
                (word->plan ? zarn_slog_plan_mread_views(word->plan, q, q + len, &st->buffer)
                            : zarn_mread_event_data(p, p + len, ev, inst->allocator, NULL,
                                                    &st->buffer))) {
                if (got < len && !st->win.err)
                    st->eof = true;
                error(inst, ZARN_ERR_LOGIC,
                      "file_stream_reader: \"%s\": cannot decode the record @ 0x%llx (event id "
                      "%llu); the replay ends",
                      filename_of(inst), (unsigned long long)rec, (unsigned long long)id);
                goto end;
            }
            void **values = reinterpret_cast<void **>(st->buffer.buf);
            // A list no sink filled is no list (handle 0).
            if (!silent && __atomic_load_n(&word->handle, __ATOMIC_RELAXED))
                zarn_dispatch_event(&word->handle, values);
            if (word->plan)
                q[len] = behind;
            for (uint32_t i = 0; !word->plan && word->owns && i < ev->n; i++)
                if (values[i])
                    zarn_release_values(ev->types[i], values[i], inst->allocator);
        }
    checked:
        st->pos = start + len;
        st->sequence++;
        if (!silent && range_end && st->sequence == range_end) {
            uint64_t seq = st->sequence - 1;
            dispatch_slot(st, SLOT_RANGE_END, &seq);
            goto end;
        }
        if (unheard)
            check_run(st, id, word, silent, range_start, range_end, &until_check);
    }
    report_skipped(inst, st);
    return;
end:
    report_skipped(inst, st);
    if (!eof_poll && st->eof && st->slots[SLOT_EOF].event)
        dispatch_slot(st, SLOT_EOF, NULL);
    if (st->worker.running())
        st->worker.stop_self();
}

} // namespace zarn_fsr
