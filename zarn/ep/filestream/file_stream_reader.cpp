// file_stream_reader: replays an event-stream file on its own worker,
// binding the file's metadata to events of its instrument.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_leb128.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_slog_window.h>
#include <zarn/zarn_stream.h>

using namespace zarn_ep_kit;

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

namespace {

enum { SLOT_START, SLOT_RANGE_START, SLOT_RANGE_END, SLOT_START_DISPATCH, SLOT_EOF, NSLOTS };

const char *const slot_setting[NSLOTS] = {"start_type", "range_start_type", "range_end_type",
                                          "start_dispatch_type", "end_of_file_type"};

struct slot {
    zarn_type *type;
    zarn_type *second;
    zarn_event *event;
    zarn_event_action_list_handle handle;
};

// The client data of a bound stream id.  The handle comes first: the
// record is the holder the replay dispatches from.
struct entry_word {
    zarn_event_action_list_handle handle;
    // The event needs a list but the table had no slot for it; its
    // records are skipped until a refresh finds one.  Set under the lock,
    // read by the replay without it.
    uint32_t no_slot;
    // Some value of the event can own memory: decoded records are released.
    uint32_t owns;
    // The event's records compiled (their strings viewed in the window,
    // nothing to release), or NULL for the general decoder.
    zarn_slog_plan *plan;
};

struct reader_state {
    FILE *file;
    zarn_type *metadata_type;
    zarn_type *sequence_type;
    zarn_type *client_data_type;
    zarn_event_map *map;
    // The end-of-file poll sleeps on it, so that stop and delete end it.
    worker_thread worker;
    slot slots[NSLOTS];
    bbuf buffer;
    // The file is read through the window; pos and eof stand for the
    // FILE's position and end-of-file indicator.
    zarn_slog_window win;
    uint64_t pos;
    bool eof;
    // Set by stop, stop_dispatch and delete, read by the replay before
    // every record (atomic).
    uint32_t stop_asked;
    uint64_t sequence;
    int start_pending;
    uint64_t known_size;
    // Bound small ids looked up once: their event and client word.
    struct {
        zarn_event *event;
        entry_word *word;
    } direct[256];
    uint32_t no_slot_events; // bound ids whose entry_word has no_slot set (atomic)
    bool started;            // started once: the worker may use the window
    uint64_t skipped;        // their records skipped in this run
};

// Stream ids below this find their binding in a table, not the map.
const uint64_t direct_ids = 256;

// One read asks for this much: small enough to stay in the cache between
// the read and the decoding.
const size_t read_block = 64 * 1024;

// Records replayed between two asks of the worker whether it still runs;
// the stop operations are seen before every record.
const unsigned running_check_every = 64;

reader_state *state_of(zarn_ep_inst *inst) { return private_of<reader_state>(inst); }

zarn_type *parse(zarn_ep_inst *inst, const char *text, int *st)
{
    zarn_type *t = NULL;
    const char *c = text;
    *st = zarn_type_parse2(inst->instrument->namespace_, &c, NULL, &t);
    if (!*st && !t)
        *st = ZARN_ERR_UNRESOLVED;
    return t;
}

uint64_t file_size(FILE *f)
{
    struct stat sb;
    return fstat(fileno(f), &sb) == 0 && sb.st_size > 0 ? (uint64_t)sb.st_size : 0;
}

int rebuild_slots(zarn_ep_inst *inst, reader_state *st)
{
    int first = 0;
    for (slot &s : st->slots)
        if (s.event) {
            int rc = zarn_ep_inst_rebuild_output(inst, s.event, &s.handle);
            if (rc && !first)
                first = rc;
            if (rc && rc != ZARN_ERR_TABLE_FULL)
                return first;
        }
    return first;
}

int apply_settings(zarn_ep_inst *inst, reader_state *st)
{
    for (int i = 0; i < NSLOTS; i++) {
        slot &s = st->slots[i];
        zarn_event_action_list_release(&s.handle);
        s.type = s.second = NULL;
        s.event = NULL;
        const char *text = member_str(inst, slot_setting[i]);
        if (!text || !*text)
            continue;
        int rc;
        zarn_type *types[2] = {parse(inst, text, &rc), NULL};
        if (rc)
            return rc;
        uint32_t n = 2;
        if (i == SLOT_START_DISPATCH)
            types[1] = st->client_data_type;
        else if (i == SLOT_EOF)
            n = 1;
        else
            types[1] = st->sequence_type;
        rc = zarn_cfg_get_event(inst->instrument, n, types, &s.event);
        if (rc)
            return rc;
        s.type = types[0];
        s.second = types[1];
    }
    int rc = rebuild_slots(inst, st);
    if (rc)
        return rc;
    st->eof = false;
    st->win.err = 0;
    if (member_uint(inst, "rewind", 1)) {
        st->sequence = 0;
        st->start_pending = 1;
        st->pos = 0;
    } else {
        st->start_pending = 0;
    }
    return 0;
}

void dispatch_slot(reader_state *st, int i, const void *second)
{
    slot &s = st->slots[i];
    if (!s.event)
        return;
    void *values[2] = {NULL, const_cast<void *>(second)};
    zarn_dispatch_event(&s.handle, values);
}

const char *filename_of(zarn_ep_inst *inst)
{
    const char *f = member_str(inst, "filename");
    return f ? f : "";
}

// Rebuilds the list of a bound id; a full table leaves it without one
// (counted), any other failure is returned.
int rebuild_entry(zarn_ep_inst *inst, reader_state *st, zarn_remote_event *e)
{
    auto *w = static_cast<entry_word *>(e->client_data);
    int rc = zarn_ep_inst_rebuild_output(inst, e->event, &w->handle);
    uint32_t lacking = rc == ZARN_ERR_TABLE_FULL;
    if (lacking != w->no_slot) {
        if (lacking)
            __atomic_add_fetch(&st->no_slot_events, 1u, __ATOMIC_RELAXED);
        else
            __atomic_sub_fetch(&st->no_slot_events, 1u, __ATOMIC_RELAXED);
        __atomic_store_n(&w->no_slot, lacking, __ATOMIC_RELAXED);
    }
    return rc;
}

// Binds one metadata record; 0 or the failing status.  An event that
// finds no free action-list slot stays bound without a list, and the
// replay goes on.
int bind_metadata(zarn_ep_inst *inst, reader_state *st, uint64_t start, uint64_t len, uint64_t at)
{
    zarn_allocator *a = inst->allocator;
    zarn_slog_metadata md;
    const uint8_t *p = NULL, *end = NULL;
    if (len <= SIZE_MAX / 2 && zarn_slog_window_at(&st->win, start, (size_t)len, &p, 1) == len)
        end = zarn_mdecode_val(st->metadata_type, &md, a, NULL, p, p + len);
    if (!end)
        return 1;
    uint64_t r = (uint64_t)(end - p);
    int rc = 0;
    zarn_remote_event *e = zarn_event_map_lookup(st->map, md.eid);
    if (r != len) {
        rc = 1;
    } else if (!e || !e->event) {
        auto *word = static_cast<entry_word *>(a ? a->alloc(a, sizeof(entry_word)) : NULL);
        if (!word) {
            rc = ZARN_ERR_NOMEM;
        } else {
            word->handle = 0;
            word->no_slot = 0;
            word->owns = 0;
            word->plan = NULL;
            rc = zarn_event_map_add_event(st->map, &md, word, &e);
            if (rc != 0) {
                a->free(a, word);
            } else {
                word->plan = zarn_slog_plan_create(e->event, a);
                for (uint32_t i = 0; i < e->event->n; i++)
                    if (zarn_values_own_memory(e->event->types[i]))
                        word->owns = 1;
                // The reasons are reported here, not left to the caller.
                bool clean = zarn_error_cur.code == 0;
                rc = rebuild_entry(inst, st, e);
                if (clean)
                    zarn_error_clear(NULL);
                if (rc == ZARN_ERR_TABLE_FULL) {
                    if (__atomic_load_n(&st->no_slot_events, __ATOMIC_RELAXED) == 1) {
                        char *name = zarn_ep_event_name(a, e->event);
                        status(inst, 0,
                               "file_stream_reader: \"%s\": event id %llu (%s) @ 0x%llx gets no "
                               "action list, its records are skipped: %s",
                               filename_of(inst), (unsigned long long)md.eid, name ? name : "?",
                               (unsigned long long)at, zarn_event_action_list_strerror(rc));
                        if (name)
                            a->free(a, name);
                    }
                    rc = 0;
                }
            }
        }
    }
    zarn_release_values(st->metadata_type, &md, a);
    return rc;
}

// Once per run: the records lost to events that found no action list.
void report_skipped(zarn_ep_inst *inst, reader_state *st)
{
    uint32_t lacking = __atomic_load_n(&st->no_slot_events, __ATOMIC_RELAXED);
    if (lacking == 0 && st->skipped == 0)
        return;
    error(inst, ZARN_ERR_TABLE_FULL,
          "file_stream_reader: \"%s\": %u events got no action list, %llu of their records were "
          "skipped: %s",
          filename_of(inst), lacking, (unsigned long long)st->skipped,
          zarn_event_action_list_strerror(ZARN_ERR_TABLE_FULL));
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

bool stop_asked(reader_state *st) { return __atomic_load_n(&st->stop_asked, __ATOMIC_ACQUIRE) != 0; }

void ask_stop(reader_state *st) { __atomic_store_n(&st->stop_asked, 1u, __ATOMIC_RELEASE); }

// A pipe's read waits for its writer only while the replay runs.
int still_running(void *arg)
{
    auto *st = static_cast<reader_state *>(arg);
    return !stop_asked(st) && st->worker.running();
}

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
        st->pos = start + len;
        st->sequence++;
        if (!silent && range_end && st->sequence == range_end) {
            uint64_t seq = st->sequence - 1;
            dispatch_slot(st, SLOT_RANGE_END, &seq);
            goto end;
        }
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

int release_entry(void *arg, zarn_remote_event *e)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    auto *word = static_cast<entry_word *>(e->client_data);
    if (word) {
        zarn_event_action_list_release(&word->handle);
        zarn_slog_plan_delete(word->plan);
        inst->allocator->free(inst->allocator, word);
        e->client_data = NULL;
    }
    return 1;
}

void fsr_delete(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    if (!st)
        return;
    ask_stop(st);
    st->worker.destroy();
    if (st->map) {
        zarn_event_map_iter(st->map, release_entry, inst);
        zarn_event_map_destroy(st->map);
    }
    if (st->file)
        fclose(st->file);
    zarn_slog_window_release(&st->win);
    bbuf_release(&st->buffer);
    for (slot &s : st->slots)
        zarn_event_action_list_release(&s.handle);
    private_delete(inst);
}

// The stream file opened for reading; NULL with errno set, EISDIR for a
// folder, which opens but fails every read.
FILE *open_stream(const char *filename)
{
    FILE *f = fopen(filename, "rb");
    struct stat sb;
    if (f && fstat(fileno(f), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return NULL;
    }
    return f;
}

int fsr_create(zarn_ep_inst *inst)
{
    reader_state *st = private_new<reader_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    bbuf_init(&st->buffer, inst->allocator);
    const char *filename = member_str(inst, "filename");
    if (!filename || !*filename) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "No filename specified");
        fsr_delete(inst);
        return ZARN_ERR_LOGIC;
    }
    st->file = open_stream(filename);
    if (!st->file) {
        int err = errno;
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "Unable to open file \"%s\"", filename);
        zarn_error_set_errno(NULL, err);
        fsr_delete(inst);
        errno = err;
        return ZARN_ERR_LOGIC;
    }
    posix_fadvise(fileno(st->file), 0, 0, POSIX_FADV_SEQUENTIAL);
    // One read per 64 KiB of stream, into a buffer made before the replay
    // so that it does not fail for want of memory; the types scan reads
    // through it too.
    if (zarn_slog_window_init(&st->win, fileno(st->file), inst->allocator, read_block)) {
        fsr_delete(inst);
        return ZARN_ERR_NOMEM;
    }
    st->win.wait_arg = st;
    int rc = 0;
    st->map = zarn_event_map_create(inst->instrument);
    if (!st->map)
        rc = ZARN_ERR_NOMEM;
    if (!rc)
        st->metadata_type = parse(inst, ZARN_SLOG_METADATA_TYPE, &rc);
    if (!rc)
        st->sequence_type = parse(inst, "S[file_stream_reader.sequence,v[number,Q]]", &rc);
    if (!rc)
        st->client_data_type = parse(inst, "S[file_stream_reader.client_data,v[value,L]]", &rc);
    if (!rc)
        rc = st->worker.create("tAnalysisFsReader", inst, reader_body, inst);
    if (!rc)
        rc = apply_settings(inst, st);
    if (rc)
        fsr_delete(inst);
    return rc;
}

int fsr_start(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    __atomic_store_n(&st->stop_asked, 0u, __ATOMIC_RELEASE);
    st->started = true;
    return st->worker.start();
}

int fsr_stop(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    ask_stop(st);
    return st->worker.stop();
}

int fsr_stop_dispatch(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    ask_stop(st);
    zarn_lock();
    int rc = zarn_ep_worker_stop(st->worker.thread);
    zarn_unlock();
    st->worker.wake();
    return rc;
}

int fsr_update_settings(zarn_ep_inst *inst, uint32_t n, const zarn_ep_setting *settings)
{
    reader_state *st = state_of(inst);
    // Rewinding the FILE under a running replay would race its worker.
    if (st->worker.running())
        return ZARN_ERR_STATE;
    // Stored with the allocator the workarea releases its members with.
    zarn_allocator *a = zarn_type_allocator(inst->workarea_type);
    for (uint32_t i = 0; i < n; i++) {
        int rc = zarn_value_store(inst->workarea_type, zarn_value_data(inst->workarea),
                                  settings[i].name, &settings[i].value, a);
        if (rc)
            return rc;
    }
    return apply_settings(inst, st);
}

struct refresh_ctx {
    zarn_ep_inst *inst;
    int rc;
};

// A full table ends no refresh: every entry that can be rebuilt is.
int refresh_entry(void *arg, zarn_remote_event *e)
{
    auto *c = static_cast<refresh_ctx *>(arg);
    if (!e->event || !e->client_data)
        return 1;
    int rc = rebuild_entry(c->inst, state_of(c->inst), e);
    if (rc && !c->rc)
        c->rc = rc;
    return rc == 0 || rc == ZARN_ERR_TABLE_FULL;
}

int fsr_refresh(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    refresh_ctx c = {inst, 0};
    zarn_event_map_iter(st->map, refresh_entry, &c);
    if (c.rc && c.rc != ZARN_ERR_TABLE_FULL)
        return c.rc;
    int rc = rebuild_slots(inst, st);
    return c.rc ? c.rc : rc;
}

// The declaration texts of the metadata records read through win,
// appended to b.  Bare builtin letters are left out: glued to the next text
// they would no longer split.  A file that cannot seek is scanned up to its
// first data record only, and its bytes stay for the replay.
int scan_types(reader_state *st, zarn_slog_window *win, uint64_t size, zarn_allocator *a, bbuf *b)
{
    const uint8_t *p = NULL;
    uint64_t at = 0;
    if (zarn_slog_window_stream_header(win, &at) <= 0)
        at = 0;
    int rc = 0;
    while (!rc) {
        uint64_t len = 0, id = 0, start;
        // Both numbers of a header fit in 20 bytes.
        size_t n = zarn_slog_window_at(win, at, 20, &p, 0);
        size_t used;
        int r = zarn_slog_record_header(p, n, &len, &id, &used);
        if (r < 0 && n < 20 && win->at_end) {
            n = zarn_slog_window_at(win, at, 20, &p, 1);
            r = zarn_slog_record_header(p, n, &len, &id, &used);
        }
        if (r < 0) {
            // A header cut off by the end of the file is the last record of
            // a stream still being written: the scan ends there, as the
            // replay waits there.
            if (!((r == -1 || r == -2) && !win->err)) {
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode record header @ 0x%llx",
                               (unsigned long long)at);
                rc = ZARN_ERR_LOGIC;
            }
            break;
        }
        start = at + (uint64_t)r;
        if (win->sequential && id)
            break;
        if (win->sequential ? len > SIZE_MAX / 2 ||
                                  zarn_slog_window_at(win, at, used + (size_t)len, &p, 1) < used + len
                            : start > size || len > size - start)
            break; // the payload is not all written yet
        if (id) {
            at = start + len;
            continue;
        }
        zarn_slog_metadata md;
        const uint8_t *end = NULL;
        if (len <= SIZE_MAX / 2 && zarn_slog_window_at(win, start, (size_t)len, &p, 1) == len && p)
            end = zarn_mdecode_val(st->metadata_type, &md, a, NULL, p, p + len);
        if (!end || end != p + len) {
            if (end)
                zarn_release_values(st->metadata_type, &md, a);
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode metadata @ 0x%llx",
                           (unsigned long long)at);
            rc = ZARN_ERR_LOGIC;
            break;
        }
        char **texts = static_cast<char **>(md.event_data.elements);
        for (uint32_t i = 0; !rc && i < md.event_data.count; i++)
            if (texts[i] && texts[i][0] && texts[i][1] == '[')
                rc = bbuf_append_str(b, texts[i]);
        zarn_release_values(st->metadata_type, &md, a);
        at = start + len;
    }
    return rc;
}

// The types of a file that cannot seek: its head, read through the
// replay's own window, which keeps every byte for the replay.
int scan_unseekable(zarn_ep_inst *inst, reader_state *st, zarn_allocator *a, bbuf *b)
{
    if (st->started) {
        zarn_error_set(NULL, ZARN_ERR_UNAVAILABLE,
                       "cannot read \"%s\" for its types again: it cannot seek (a pipe or the like)",
                       filename_of(inst));
        return ZARN_ERR_UNAVAILABLE;
    }
    zarn_slog_window *win = &st->win;
    win->keep_from = 0;
    win->keep_waiting = NULL;
    int rc = scan_types(st, win, UINT64_MAX, a, b);
    win->keep_from = UINT64_MAX;
    win->err = 0;
    win->at_end = 0;
    return rc;
}

int fsr_dynamic_types(zarn_ep_inst *inst, char **out)
{
    *out = NULL;
    reader_state *st = state_of(inst);
    zarn_allocator *a = inst->instrument->allocator;
    bbuf b;
    int rc = bbuf_init_cap(&b, a, 128);
    if (st->win.sequential) {
        if (!rc)
            rc = scan_unseekable(inst, st, a, &b);
    } else if (!rc) {
        const char *filename = member_str(inst, "filename");
        FILE *f = filename ? open_stream(filename) : NULL;
        if (!f) {
            int err = errno;
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot open \"%s\"", filename ? filename : "");
            zarn_error_set_errno(NULL, err);
            bbuf_release(&b);
            errno = err;
            return ZARN_ERR_LOGIC;
        }
        posix_fadvise(fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
        // Before the first start (at instantiation) the scan reads its own
        // open of the file through the replay's buffer; once started, a
        // replay may still be reading it, and the scan makes its own.
        bool borrowed = !st->started;
        zarn_slog_window win;
        if (borrowed) {
            win = st->win;
            win.fd = fileno(f);
            win.base = win.have = 0;
            win.err = win.at_end = 0;
        } else {
            rc = zarn_slog_window_init(&win, fileno(f), a, read_block);
        }
        if (!rc)
            rc = scan_types(st, &win, file_size(f), a, &b);
        if (borrowed) {
            // A metadata record larger than the buffer has grown it.
            st->win.buf = win.buf;
            st->win.cap = win.cap;
            zarn_slog_window_drop(&st->win);
        } else {
            zarn_slog_window_release(&win);
        }
        fclose(f);
    }
    if (!rc)
        rc = bbuf_terminate(&b);
    if (rc) {
        bbuf_release(&b);
        return rc;
    }
    *out = b.buf;
    return 0;
}

const zarn_ep_output fsr_outputs[] = {
    {"t[file_stream_reader.range_end]", 0, 1},
    {"t[file_stream_reader.range_start]", 1, 1},
    {"t[file_stream_reader.start]", 2, 1},
    {"t[file_stream_reader.start_dispatch]", 3, 2},
    {"t[file_stream_reader.end_of_file]", 4, 0},
    {"t[zarn.wildcard]", 5, 0},
};
const char *const fsr_orthogonal[] = {"t[file_stream_reader.sequence]",
                                      "t[file_stream_reader.client_data]"};
const uint32_t fsr_set1[] = {0};
const uint32_t fsr_set2[] = {1};
const zarn_od_set fsr_od_sets[] = {{0, NULL}, {1, fsr_set1}, {1, fsr_set2}};

zarn_ep_spec fsr_spec = {
    .name = "file_stream_reader",
    .create = fsr_create,
    .delete_ = fsr_delete,
    .start = fsr_start,
    .stop = fsr_stop,
    .refresh_output_event_actions = fsr_refresh,
    .types = "N[zarn.output_inst_thread]S[zarn.wildcard]N[zarn.setting]"
             "S[file_stream_reader.client_data,v[value,L]]S[file_stream_reader.end_of_file]"
             "S[file_stream_reader.range_end]S[file_stream_reader.range_start]"
             "S[file_stream_reader.sequence,v[number,Q]]S[file_stream_reader.start]"
             "S[file_stream_reader.start_dispatch]"
             "S[file_stream_reader.workarea,v[filename,s,n[zarn.setting]]v[eof_poll,L,n[zarn.setting],0]"
             "v[range_start,Q,n[zarn.setting],0]v[range_end,Q,n[zarn.setting],0]"
             "v[start_type,s,n[zarn.setting]]v[range_start_type,s,n[zarn.setting]]"
             "v[range_end_type,s,n[zarn.setting]]v[rewind,?,n[zarn.setting],1]"
             "v[start_dispatch_type,s,n[zarn.setting]]v[client_data,L,n[zarn.setting],0]"
             "v[end_of_file_type,s,n[zarn.setting]],n[zarn.output_inst_thread]]",
    .workarea = "t[file_stream_reader.workarea]",
    .output_count = 6,
    .outputs = fsr_outputs,
    .orthogonal_type_count = 2,
    .orthogonal_types = fsr_orthogonal,
    .update_settings = fsr_update_settings,
    .od_set_count = 3,
    .od_sets = fsr_od_sets,
    .dynamic_types = fsr_dynamic_types,
    .stop_dispatch = fsr_stop_dispatch,
};

registration g_registration = {&fsr_spec, 0};

} // namespace

extern "C" int zarn_fstream_reader_cfg_register(void) { return g_registration.add(); }

extern "C" int zarn_fstream_reader_cfg_unregister(void) { return g_registration.remove(); }
