// file_stream_writer: a pass-through sink that appends every event to an
// event-stream file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>

using namespace zarn_ep_kit;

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
    writer_state *st = private_of<writer_state>(info);
    if (zarn_slog_encoded_write(st->flog, info->event, data) == 0) {
        zarn_dispatch_error(info->inst, 1);
        return;
    }
    if (st->unbuffered && (fflush(st->out) != 0 || ferror(st->out)))
        report(info->inst, st);
}

int fsw_get_sink_event_actions(zarn_ep_inst *inst, zarn_event *event, zarn_event_action_list *list)
{
    return pass_on_actions(inst, event, list, fsw_handler);
}

void free_state(zarn_ep_inst *inst)
{
    writer_state *st = private_of<writer_state>(inst);
    if (!st)
        return;
    if (st->flog)
        zarn_slog_encoded_delete(st->flog);
    if (st->ostream)
        inst->allocator->free(inst->allocator, st->ostream);
    if (st->out)
        fclose(st->out);
    private_delete(inst);
}

int fsw_create(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    writer_state *st = private_new<writer_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    int rc = zarn_type_list_parse(inst->instrument, "t[zarn.metadata]", &st->metadata_event);
    if (rc != 0) {
        free_state(inst);
        return rc;
    }
    const char *filename = member_str(inst, "filename");
    if (!filename || !*filename) {
        fprintf(stderr, "No filename specified\n");
        free_state(inst);
        return ZARN_ERR_LOGIC;
    }
    st->unbuffered = member_uint(inst, "unbuffered", 1) != 0;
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
    writer_state *st = private_of<writer_state>(inst);
    if (st && st->out && (fflush(st->out) != 0 || ferror(st->out)))
        report(inst, st);
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

void fsw_delete(zarn_ep_inst *inst)
{
    writer_state *st = private_of<writer_state>(inst);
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
    .name = "file_stream_writer",
    .create = fsw_create,
    .delete_ = fsw_delete,
    .stop = fsw_stop,
    .get_sink_event_actions = fsw_get_sink_event_actions,
    .types = "N[zarn.setting]S[zarn.wildcard]" ZARN_SLOG_METADATA_TYPE,
    .workarea = "S[file_stream_writer.workarea,v[metadata_event,L]v[filename,s,n[zarn.setting]]"
                "v[unbuffered,?,n[zarn.setting],0]v[out,L]v[ostream,L]v[flog_inst,L]"
                "v[stream_version,I]]",
    .input_count = 1,
    .inputs = fsw_inputs,
    .output_count = 1,
    .outputs = fsw_outputs,
};

registration g_registration = {&fsw_spec, 0};

} // namespace

extern "C" int zarn_fstream_writer_cfg_register(void) { return g_registration.add(); }

extern "C" int zarn_fstream_writer_cfg_unregister(void) { return g_registration.remove(); }
