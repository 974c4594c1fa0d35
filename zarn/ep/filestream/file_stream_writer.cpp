// file_stream_writer: a pass-through sink that appends every event to an
// event-stream file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ep_register.h"
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>

extern "C" const char *const fstream_log_event_TYPE = "t[zarn.wildcard]";

namespace {

// Pointers stay here rather than in the workarea's 32-bit words.
struct writer_state {
    zarn_event *metadata_event;
    FILE *out;
    zarn_ostream *ostream;
    zarn_slog_encoded *flog;
    int unbuffered;
    int reported; // a write error goes to the instrument once
};

void *member(zarn_ep_inst *inst, const char *name)
{
    if (!inst->workarea)
        return NULL;
    zarn_attr *a = zarn_type_attr_by_name(inst->workarea_type, name);
    return a ? static_cast<char *>(zarn_value_data(inst->workarea)) + a->offset : NULL;
}

void report(zarn_ep_inst *inst, writer_state *st)
{
    if (!st->reported) {
        st->reported = 1;
        zarn_dispatch_error(inst, 1);
    }
}

void fsw_handler(void *ud, void **data)
{
    auto *info = static_cast<zarn_event_action_info *>(ud);
    auto *st = static_cast<writer_state *>(info->inst->private_);
    if (zarn_slog_encoded_write(st->flog, info->event, data) == 0) {
        zarn_dispatch_error(info->inst, 1);
        return;
    }
    if (st->unbuffered && (fflush(st->out) != 0 || ferror(st->out)))
        report(info->inst, st);
}

int fsw_get_sink_event_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list)
{
    zarn_event_action_info *info = NULL;
    int rc = zarn_ep_inst_event_action_info_get(inst, event, &info);
    if (rc != 0 || !info)
        return rc;
    rc = zarn_add_event_action(inst, list, fsw_handler, info);
    if (rc != 0)
        return rc;
    return zarn_ep_inst_get_sink_event_actions(inst, list);
}

void free_state(zarn_ep_inst *inst)
{
    auto *st = static_cast<writer_state *>(inst->private_);
    if (!st)
        return;
    if (st->flog)
        zarn_slog_encoded_delete(st->flog);
    if (st->ostream)
        inst->allocator->free(inst->allocator, st->ostream);
    if (st->out)
        fclose(st->out);
    inst->allocator->free(inst->allocator, st);
    inst->private_ = NULL;
}

int fsw_create(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    auto *st = a ? static_cast<writer_state *>(a->alloc(a, sizeof(writer_state))) : NULL;
    if (!st)
        return ZARN_ERR_NOMEM;
    memset(st, 0, sizeof *st);
    inst->private_ = st;
    int rc = zarn_type_list_parse(inst->instrument, "t[zarn.metadata]", &st->metadata_event);
    if (rc != 0) {
        free_state(inst);
        return rc;
    }
    char **fname = static_cast<char **>(member(inst, "filename"));
    const char *filename = fname ? *fname : NULL;
    if (!filename || !*filename) {
        fprintf(stderr, "No filename specified\n");
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    const uint8_t *ub = static_cast<const uint8_t *>(member(inst, "unbuffered"));
    st->unbuffered = ub && *ub;
    st->out = fopen(filename, "wb");
    if (!st->out) {
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    rc = zarn_filestream_open_output(st->out, a, &st->ostream);
    if (rc == 0)
        rc = zarn_slog_encoded_create(inst->instrument, st->ostream, &st->flog);
    if (rc == 0 && st->unbuffered && fflush(st->out) != 0)
        rc = ZARN_ERR_UNAVAILABLE;
    if (rc != 0) {
        free_state(inst);
        return rc;
    }
    uint32_t *ver = static_cast<uint32_t *>(member(inst, "stream_version"));
    if (ver)
        *ver = 0;
    return 0;
}

int fsw_stop(zarn_ep_inst *inst)
{
    auto *st = static_cast<writer_state *>(inst->private_);
    if (st && st->out && (fflush(st->out) != 0 || ferror(st->out)))
        report(inst, st);
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

void fsw_delete(zarn_ep_inst *inst)
{
    auto *st = static_cast<writer_state *>(inst->private_);
    if (st && st->out) {
        int bad = fflush(st->out) != 0 || ferror(st->out);
        int rc = fclose(st->out);
        st->out = NULL;
        if (bad || rc != 0)
            report(inst, st);
    }
    free_state(inst);
}

const char *const fsw_in[] = {fstream_log_event_TYPE};
const zarn_ep_input fsw_inputs[] = {{1, fsw_in, NULL}};
const zarn_ep_output fsw_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec fsw_spec = {
    "file_stream_writer",
    fsw_create,
    fsw_delete,
    NULL,
    fsw_stop,
    fsw_get_sink_event_actions,
    NULL,
    NULL,
    "N[zarn.setting]S[zarn.wildcard]" ZARN_SLOG_METADATA_TYPE,
    "S[file_stream_writer.workarea,v[metadata_event,L]v[filename,s,n[zarn.setting]]"
    "v[unbuffered,?,n[zarn.setting],0]v[out,L]v[ostream,L]v[flog_inst,L]v[stream_version,I]]",
    1, fsw_inputs,
    1, fsw_outputs,
    0, NULL,
    NULL, NULL,
    0, NULL,
    {NULL, NULL},
    NULL, NULL,
};

zarn_ep_reg::once g_once = {&fsw_spec, 0};

} // namespace

extern "C" int zarn_fstream_writer_cfg_register(void) { return zarn_ep_reg::register_once(g_once); }

extern "C" int zarn_fstream_writer_cfg_unregister(void) { return zarn_ep_reg::unregister_once(g_once); }
