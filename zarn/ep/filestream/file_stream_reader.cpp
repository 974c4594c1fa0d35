// file_stream_reader: replays an event-stream file on its own worker,
// binding the file's metadata to events of its instrument.  Here: its
// processor record and operations (create, delete, start, stop, settings,
// refresh); the binding, the replay loop and the types scan have files of
// their own.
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

#include "fifo_open.h"
#include "file_stream_reader_state.h"

using namespace zarn_ep_kit;
using namespace zarn_fsr;

static_assert(sizeof(off_t) == 8, "stream files need 64-bit offsets");

FILE *zarn_fsr::open_stream(const char *filename, int *first)
{
    int taken;
    int fd = open_waiting(filename, O_RDONLY, 0, first ? first : &taken);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : NULL;
    if (fd >= 0 && !f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    struct stat sb;
    if (f && fstat(fileno(f), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return NULL;
    }
    return f;
}

namespace {

const char *const slot_setting[NSLOTS] = {"start_type", "range_start_type", "range_end_type",
                                          "start_dispatch_type", "end_of_file_type"};

zarn_type *parse(zarn_ep_inst *inst, const char *text, int *st)
{
    zarn_type *t = NULL;
    const char *c = text;
    *st = zarn_type_parse2(inst->instrument->namespace_, &c, NULL, &t);
    if (!*st && !t)
        *st = ZARN_ERR_UNRESOLVED;
    return t;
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
    int first;
    st->file = open_stream(filename, &first);
    if (!st->file) {
        int err = errno;
        if (err == EINTR)
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "waiting for a writer of \"%s\" was interrupted",
                           filename);
        else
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
    // The FIFO's first byte, taken while its writer was waited for.
    if (first >= 0) {
        st->win.buf[0] = (uint8_t)first;
        st->win.have = 1;
    }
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
