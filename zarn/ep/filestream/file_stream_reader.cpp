// file_stream_reader: replays an event-stream file on its own worker,
// binding the file's metadata to events of its instrument.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "ep_register.h"
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>
#include <zarn/zarn_worker.h>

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

struct reader_state {
    FILE *file;
    zarn_type *metadata_type;
    zarn_type *sequence_type;
    zarn_type *client_data_type;
    zarn_event_map *map;
    zarn_ep_worker *worker;
    slot slots[NSLOTS];
    bbuf buffer;
    uint64_t sequence;
    int start_pending;
    uint64_t known_size;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

reader_state *state_of(zarn_ep_inst *inst) { return static_cast<reader_state *>(inst->private_); }

void *member(zarn_ep_inst *inst, const char *name)
{
    if (!inst->workarea)
        return NULL;
    zarn_attr *a = zarn_type_attr_by_name(inst->workarea_type, name);
    return a ? static_cast<char *>(zarn_value_data(inst->workarea)) + a->offset : NULL;
}
const char *setting_str(zarn_ep_inst *inst, const char *name)
{
    char **p = static_cast<char **>(member(inst, name));
    return p ? *p : NULL;
}
uint64_t setting_u(zarn_ep_inst *inst, const char *name, unsigned size)
{
    void *p = member(inst, name);
    uint64_t v = 0;
    if (p)
        memcpy(&v, p, size);
    return v;
}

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

// A new list of the sinks' actions for event in *holder.
int rebuild(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list_handle *holder)
{
    zarn_event_action_list *list;
    zarn_event_action_list_handle h;
    int rc = zarn_event_action_list_alloc(inst, event, &list, &h);
    if (rc == 0)
        rc = zarn_ep_inst_get_sink_event_actions(inst, list);
    if (rc != 0) {
        zarn_event_action_list_release(&h);
        return rc;
    }
    zarn_event_action_list_swap(holder, h);
    return 0;
}

int rebuild_slots(zarn_ep_inst *inst, reader_state *st)
{
    for (slot &s : st->slots)
        if (s.event) {
            int rc = rebuild(inst, s.event, &s.handle);
            if (rc)
                return rc;
        }
    return 0;
}

int apply_settings(zarn_ep_inst *inst, reader_state *st)
{
    for (int i = 0; i < NSLOTS; i++) {
        slot &s = st->slots[i];
        zarn_event_action_list_release(&s.handle);
        s.type = s.second = NULL;
        s.event = NULL;
        const char *text = setting_str(inst, slot_setting[i]);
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
    clearerr(st->file);
    if (setting_u(inst, "rewind", 1)) {
        st->sequence = 0;
        st->start_pending = 1;
        rewind(st->file);
    } else {
        st->start_pending = 0;
    }
    return 0;
}

void wake(reader_state *st)
{
    pthread_mutex_lock(&st->mutex);
    pthread_cond_broadcast(&st->cond);
    pthread_mutex_unlock(&st->mutex);
}

// Sleeps ms unless stop or delete wakes us first.
void poll_wait(reader_state *st, uint32_t ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(ms / 1000u);
    deadline.tv_nsec += (long)(ms % 1000u) * 1000000L;
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec++;
    }
    pthread_mutex_lock(&st->mutex);
    while (zarn_ep_worker_isrunning(st->worker))
        if (pthread_cond_timedwait(&st->cond, &st->mutex, &deadline) == ETIMEDOUT)
            break;
    pthread_mutex_unlock(&st->mutex);
}

void dispatch_slot(reader_state *st, int i, const void *second)
{
    slot &s = st->slots[i];
    if (!s.event)
        return;
    void *values[2] = {NULL, const_cast<void *>(second)};
    zarn_dispatch_event(&s.handle, values);
}

void abort_worker(reader_state *st)
{
    int taken = zarn_ep_lock_unless_held();
    zarn_ep_worker_abort(st->worker);
    zarn_ep_unlock_if_taken(taken);
}

// Binds one metadata record; 0 or the failing status.
int bind_metadata(zarn_ep_inst *inst, reader_state *st, uint64_t len)
{
    zarn_allocator *a = inst->allocator;
    zarn_slog_metadata md;
    int64_t r = zarn_fdecode_val(st->metadata_type, &md, a, NULL, st->file, len);
    if (r < 0)
        return 1;
    int rc = 0;
    zarn_remote_event *e = zarn_event_map_lookup(st->map, md.eid);
    if ((uint64_t)r != len) {
        rc = 1;
    } else if (!e || !e->event) {
        auto *word = static_cast<zarn_event_action_list_handle *>(a ? a->alloc(a, sizeof(zarn_event_action_list_handle)) : NULL);
        if (!word) {
            rc = ZARN_ERR_NOMEM;
        } else {
            *word = 0;
            rc = zarn_event_map_add_event(st->map, &md, word, &e);
            if (rc == 0)
                rc = rebuild(inst, e->event, word);
            else
                a->free(a, word);
        }
    }
    zarn_release_values(st->metadata_type, &md, a);
    return rc;
}

void reader_body(void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    reader_state *st = state_of(inst);
    FILE *f = st->file;
    uint32_t eof_poll = (uint32_t)setting_u(inst, "eof_poll", 4);
    uint64_t range_start = setting_u(inst, "range_start", 8);
    uint64_t range_end = setting_u(inst, "range_end", 8);
    // range_start equal to a non-zero range_end: read through, dispatch nothing.
    bool silent = range_end && range_start == range_end;
    if (ftello(f) == 0) {
        while (zarn_fdecode_stream_header(f, NULL) != 0) {
            bool at_end = feof(f) && !ferror(f);
            rewind(f);
            if (!(at_end && eof_poll))
                break;
            poll_wait(st, eof_poll);
            clearerr(f);
            rewind(f);
            if (!zarn_ep_worker_isrunning(st->worker))
                return;
        }
    }
    off_t rec = ftello(f);
    if (rec < 0) {
        perror("Error accessing file stream");
        goto end;
    }
    if (!silent && range_end && st->sequence >= range_end)
        goto end;
    if (st->start_pending && st->slots[SLOT_START].event) {
        uint64_t seq = st->sequence;
        dispatch_slot(st, SLOT_START, &seq);
        st->start_pending = 0;
    }
    if (st->slots[SLOT_START_DISPATCH].event) {
        uint32_t cd = (uint32_t)setting_u(inst, "client_data", 4);
        dispatch_slot(st, SLOT_START_DISPATCH, &cd);
    }
    st->known_size = file_size(f);
    while (zarn_ep_worker_isrunning(st->worker)) {
        uint64_t len, id;
        int r = zarn_fdecode_event_header(f, &len, &id);
        bool wait = false;
        if (r < 0) {
            bool at_end = feof(f) && !ferror(f);
            if (at_end && eof_poll) {
                wait = true;
            } else if (at_end && r == -1 && ftello(f) == rec) {
                goto end;
            } else {
                abort_worker(st);
                printf("Error decoding event header @ 0x%llx\n", (unsigned long long)ftello(f));
                return;
            }
        } else {
            uint64_t start = (uint64_t)ftello(f);
            if (start > st->known_size || len > st->known_size - start)
                st->known_size = file_size(f);
            if (start > st->known_size || len > st->known_size - start) {
                if (eof_poll) {
                    wait = true;
                } else {
                    abort_worker(st);
                    printf("Error decoding event header @ 0x%llx\n", (unsigned long long)rec);
                    return;
                }
            }
        }
        if (wait) {
            poll_wait(st, eof_poll);
            clearerr(f);
            st->known_size = file_size(f);
            fseeko(f, rec, SEEK_SET);
            continue;
        }
        if (id == 0) {
            zarn_lock();
            int rc = bind_metadata(inst, st, len);
            if (rc) {
                zarn_ep_worker_abort(st->worker);
                zarn_unlock();
                printf("error binding new event: seqno=%llu: %s\n",
                       (unsigned long long)st->sequence, zarn_strerror(rc));
                return;
            }
            zarn_unlock();
            rec = ftello(f);
            continue;
        }
        if (!silent && st->sequence == range_start && st->slots[SLOT_RANGE_START].event) {
            uint64_t seq = st->sequence;
            dispatch_slot(st, SLOT_RANGE_START, &seq);
        }
        zarn_remote_event *e = zarn_event_map_lookup(st->map, id);
        if (!e || !e->event)
            goto end;
        if (zarn_fread_event_data(f, len, e->event, inst->allocator, NULL, &st->buffer))
            goto end;
        void **values = reinterpret_cast<void **>(st->buffer.buf);
        if (!silent)
            zarn_dispatch_event(static_cast<zarn_event_action_list_handle *>(e->client_data),
                                values);
        for (uint32_t i = 0; i < e->event->n; i++)
            if (values[i])
                zarn_release_values(e->event->types[i], values[i], inst->allocator);
        rec = ftello(f);
        st->sequence++;
        if (!silent && range_end && st->sequence == range_end) {
            uint64_t seq = st->sequence - 1;
            dispatch_slot(st, SLOT_RANGE_END, &seq);
            goto end;
        }
    }
    return;
end:
    if (!eof_poll && feof(f) && !ferror(f) && st->slots[SLOT_EOF].event)
        dispatch_slot(st, SLOT_EOF, NULL);
    if (zarn_ep_worker_isrunning(st->worker)) {
        int taken = zarn_ep_lock_unless_held();
        zarn_ep_worker_stop(st->worker);
        zarn_ep_unlock_if_taken(taken);
    }
}

int release_entry(void *arg, zarn_remote_event *e)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    auto *word = static_cast<zarn_event_action_list_handle *>(e->client_data);
    if (word) {
        zarn_event_action_list_release(word);
        inst->allocator->free(inst->allocator, word);
        e->client_data = NULL;
    }
    return 1;
}

void free_state(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    if (!st)
        return;
    if (st->worker)
        zarn_ep_worker_delete(st->worker);
    if (st->map) {
        zarn_event_map_iter(st->map, release_entry, inst);
        zarn_event_map_destroy(st->map);
    }
    if (st->file)
        fclose(st->file);
    bbuf_release(&st->buffer);
    for (slot &s : st->slots)
        zarn_event_action_list_release(&s.handle);
    pthread_cond_destroy(&st->cond);
    pthread_mutex_destroy(&st->mutex);
    inst->allocator->free(inst->allocator, st);
    inst->private_ = NULL;
}

int fsr_create(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    auto *st = a ? static_cast<reader_state *>(a->alloc(a, sizeof(reader_state))) : NULL;
    if (!st)
        return ZARN_ERR_NOMEM;
    memset(st, 0, sizeof *st);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    int crc = pthread_cond_init(&st->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (crc != 0) {
        a->free(a, st);
        return ZARN_ERR_NOMEM;
    }
    pthread_mutex_init(&st->mutex, NULL);
    bbuf_init(&st->buffer, a);
    inst->private_ = st;
    const char *filename = setting_str(inst, "filename");
    if (!filename || !*filename) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "No filename specified");
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    st->file = fopen(filename, "rb");
    if (!st->file) {
        int err = errno;
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "Unable to open file \"%s\"", filename);
        free_state(inst);
        errno = err;
        return ZARN_ERR_LOGIC;
    }
    posix_fadvise(fileno(st->file), 0, 0, POSIX_FADV_SEQUENTIAL);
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
    if (!rc && zarn_ep_worker_create("tAnalysisFsReader", inst, reader_body, inst, &st->worker))
        rc = ZARN_ERR_NOMEM;
    if (!rc)
        rc = apply_settings(inst, st);
    if (rc)
        free_state(inst);
    return rc;
}

void fsr_delete(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    if (!st)
        return;
    if (st->worker) {
        zarn_ep_worker_abort(st->worker);
        wake(st);
    }
    free_state(inst);
}

int fsr_start(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    int rc = zarn_ep_worker_start(st->worker);
    return rc ? rc : zarn_ep_worker_wait(st->worker);
}

int fsr_stop(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    int rc = zarn_ep_worker_stop(st->worker);
    if (rc)
        return rc;
    wake(st);
    return zarn_ep_worker_wait(st->worker);
}

int fsr_stop_dispatch(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    zarn_lock();
    int rc = zarn_ep_worker_stop(st->worker);
    zarn_unlock();
    wake(st);
    return rc;
}

int fsr_update_settings(zarn_ep_inst *inst, uint32_t n, const zarn_ep_setting *settings)
{
    reader_state *st = state_of(inst);
    // Rewinding the FILE under a running replay would race its worker.
    if (zarn_ep_worker_isrunning(st->worker))
        return ZARN_ERR_STATE;
    for (uint32_t i = 0; i < n; i++) {
        int rc = zarn_value_store(inst->workarea_type, zarn_value_data(inst->workarea),
                                  settings[i].name, &settings[i].value, inst->allocator);
        if (rc)
            return rc;
    }
    return apply_settings(inst, st);
}

struct refresh_ctx {
    zarn_ep_inst *inst;
    int rc;
};

int refresh_entry(void *arg, zarn_remote_event *e)
{
    auto *c = static_cast<refresh_ctx *>(arg);
    if (!e->event || !e->client_data)
        return 1;
    c->rc = rebuild(c->inst, e->event, static_cast<zarn_event_action_list_handle *>(e->client_data));
    return c->rc == 0;
}

int fsr_refresh(zarn_ep_inst *inst)
{
    reader_state *st = state_of(inst);
    refresh_ctx c = {inst, 0};
    zarn_event_map_iter(st->map, refresh_entry, &c);
    return c.rc ? c.rc : rebuild_slots(inst, st);
}

// The declaration texts of the file's metadata.  Bare builtin letters are
// left out: glued to the next text they would no longer split.
int fsr_dynamic_types(zarn_ep_inst *inst, char **out)
{
    *out = NULL;
    const char *filename = setting_str(inst, "filename");
    FILE *f = filename ? fopen(filename, "rb") : NULL;
    if (!f) {
        int err = errno;
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot open \"%s\"", filename ? filename : "");
        errno = err;
        return ZARN_ERR_LOGIC;
    }
    posix_fadvise(fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
    zarn_allocator *a = inst->instrument->allocator;
    bbuf b;
    int rc = bbuf_init_cap(&b, a, 128);
    reader_state *st = state_of(inst);
    uint64_t size = file_size(f);
    if (!rc && zarn_fdecode_stream_header(f, NULL) != 0)
        rewind(f);
    while (!rc) {
        uint64_t len, id;
        off_t at = ftello(f);
        int r = zarn_fdecode_event_header(f, &len, &id);
        if (r < 0) {
            if (!(r == -1 && feof(f) && ftello(f) == at)) {
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode record header @ 0x%llx",
                               (unsigned long long)at);
                rc = ZARN_ERR_LOGIC;
            }
            break;
        }
        uint64_t start = (uint64_t)ftello(f);
        if (start > size || len > size - start) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode record header @ 0x%llx",
                           (unsigned long long)at);
            rc = ZARN_ERR_LOGIC;
            break;
        }
        if (id) {
            fseeko(f, (off_t)(start + len), SEEK_SET);
            continue;
        }
        zarn_slog_metadata md;
        int64_t v = zarn_fdecode_val(st->metadata_type, &md, a, NULL, f, len);
        if (v < 0 || (uint64_t)v != len) {
            if (v >= 0)
                zarn_release_values(st->metadata_type, &md, a);
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot decode metadata @ 0x%llx",
                           (unsigned long long)at);
            rc = ZARN_ERR_LOGIC;
            break;
        }
        char **texts = static_cast<char **>(md.event_data.elements);
        for (uint32_t i = 0; !rc && i < md.event_data.count; i++)
            if (texts[i] && texts[i][0] && texts[i][1] == '[')
                rc = bbuf_append_str(&b, texts[i]);
        zarn_release_values(st->metadata_type, &md, a);
    }
    fclose(f);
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
    "file_stream_reader",
    fsr_create,
    fsr_delete,
    fsr_start,
    fsr_stop,
    NULL,
    fsr_refresh,
    NULL,
    "N[zarn.output_inst_thread]S[zarn.wildcard]N[zarn.setting]"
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
    "t[file_stream_reader.workarea]",
    0, NULL,
    6, fsr_outputs,
    2, fsr_orthogonal,
    fsr_update_settings, NULL,
    3, fsr_od_sets,
    {NULL, NULL},
    fsr_dynamic_types, fsr_stop_dispatch,
};

zarn_ep_reg::once g_once = {&fsr_spec, 0};

} // namespace

extern "C" int zarn_fstream_reader_cfg_register(void) { return zarn_ep_reg::register_once(g_once); }

extern "C" int zarn_fstream_reader_cfg_unregister(void) { return zarn_ep_reg::unregister_once(g_once); }
