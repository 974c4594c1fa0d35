// describeEp, epCreate, epDelete, epConnect, epDisconnect, epDynamicTypes.
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

#include "command_args.h"

Channel *zarn_config_channel_up;
Channel *zarn_config_channel_down;

namespace {

void write_text_array(OutputStream *out, uint32_t n, const char *const *texts)
{
    write_stream(out, '[');
    for (uint32_t k = 0; k < n; k++) {
        if (k)
            write_stream(out, ',');
        json_write_string(out, texts[k]);
    }
    write_stream(out, ']');
}

void connect_cmd(zarn_request *req, bool connect)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], src[CONFIG_HANDLE_SIZE], snk[CONFIG_HANDLE_SIZE];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, src, sizeof src) ||
        !cmd_read_string(req, inp, snk, sizeof snk))
        return;
    unsigned long a_cfg, a_src, a_snk;
    if (!cmd_parse_inst(req, src, &a_src, "Incorrectly formatted source handle") ||
        !cmd_parse_inst(req, snk, &a_snk, "Incorrectly formatted sink handle") ||
        !cmd_parse_config(req, cfg, &a_cfg))
        return;
    zarn_instrument *i = cmd_lock_config(req, a_cfg, cmd_config_not_found, true);
    if (!i)
        return;
    zarn_ep_inst *source = config_find_inst(i, a_src);
    if (!source) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "Unable to find source EP");
        return;
    }
    zarn_ep_inst *sink = config_find_inst(i, a_snk);
    if (!sink) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "Unable to find sink EP");
        return;
    }
    int st = connect ? zarn_ep_inst_connect(source, sink) : zarn_ep_inst_disconnect(source, sink);
    if (st != 0)
        cmd_fail_locked(req, st, connect ? "Unable to connect EPs" : "Unable to disconnect EPs");
    else
        cmd_done_locked(req, false);
}

}  // namespace

void cmd_describe_ep(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char name[CONFIG_HANDLE_SIZE];
    if (!cmd_read_string(req, inp, name, sizeof name))
        return;
    zarn_lock();
    const zarn_ep_spec *s = zarn_ep_spec_find(name);
    if (!s) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "Unable to find requested EP specification");
        return;
    }
    OutputStream *out = config_reply_stream(req);
    write_string(out, "{\"name\":");
    json_write_string(out, s->name);
    write_string(out, ",\"workarea\":");
    json_write_string(out, s->workarea);
    write_string(out, ",\"types\":");
    json_write_string(out, s->types);
    write_string(out, ",\"input_events\":[");
    for (uint32_t k = 0; k < s->input_count; k++) {
        if (k)
            write_stream(out, ',');
        write_text_array(out, s->inputs[k].n, s->inputs[k].types);
    }
    write_string(out, "],\"output_events\":[");
    for (uint32_t k = 0; k < s->output_count; k++) {
        if (k)
            write_stream(out, ',');
        json_write_string(out, s->outputs[k].type);
    }
    write_string(out, "],\"orthogonal_types\":");
    write_text_array(out, s->orthogonal_type_count, s->orthogonal_types);
    write_string(out, ",\"parameter_types\":[],\"is_concentrator\":");
    json_write_boolean(out, s->inject_event != nullptr);
    if (s->od_set_count) {
        write_string(out, ",\"output_event_od_set_map\":[");
        for (uint32_t k = 0; k < s->output_count; k++) {
            if (k)
                write_stream(out, ',');
            json_write_ulong(out, s->outputs[k].od_set);
        }
        write_string(out, "],\"od_sets\":[");
        for (uint32_t k = 0; k < s->od_set_count; k++) {
            if (k)
                write_stream(out, ',');
            write_stream(out, '[');
            const zarn_od_set &set = s->od_sets[k];
            for (uint32_t j = 0; set.indices && j < set.n; j++) {
                if (j)
                    write_stream(out, ',');
                json_write_ulong(out, set.indices[j]);
            }
            write_stream(out, ']');
        }
        write_stream(out, ']');
    }
    write_stream(out, '}');
    write_stream(out, 0);
    cmd_done_locked(req, true);
}

void cmd_ep_create(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], name[256];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, name, sizeof name))
        return;
    unsigned long addr;
    if (!cmd_parse_config(req, cfg, &addr))
        return;
    zarn_instrument *i = cmd_lock_config(req, addr, cmd_config_not_found, true);
    if (!i)
        return;
    const zarn_ep_spec *spec = zarn_ep_spec_find(name);
    if (!spec) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "Unable to find requested EP");
        return;
    }
    // Only settings: other workarea fields are the processor's own state.
    config_settings v;
    if (!cmd_read_settings_locked(req, inp, spec, i->namespace_, true, &v))
        return;
    zarn_type *wa = v.workarea_type;
    int st;
    zarn_config_channel_up = req->channel;
    zarn_config_channel_down = proxy_get_target_channel(req->channel);
    zarn_ep_inst *inst;
    st = zarn_ep_inst_create(i, spec, v.count, v.entries, &inst);
    zarn_config_channel_up = nullptr;
    zarn_config_channel_down = nullptr;
    settings_release(wa, v.count, v.entries);
    if (st != 0) {
        zarn_error_set(&zarn_error_cur, st, "Unable to create EP '%s'", name);
        cmd_fail_locked(req, ERR_OTHER, nullptr);
        return;
    }
    OutputStream *out = config_reply_stream(req);
    config_handle_write(out, EP_PREFIX, inst);
    write_stream(out, 0);
    write_setting_results(out, inst->workarea_type, zarn_ep_inst_workarea(inst));
    cmd_done_locked(req, true);
}

void cmd_ep_delete(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], ep[CONFIG_HANDLE_SIZE];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, ep, sizeof ep))
        return;
    unsigned long a_cfg, a_ep;
    if (!cmd_parse_inst(req, ep, &a_ep, "Incorrectly formatted victim EP handle") ||
        !cmd_parse_config(req, cfg, &a_cfg))
        return;
    zarn_instrument *i = cmd_lock_config(req, a_cfg, cmd_config_not_found, true);
    if (!i)
        return;
    zarn_ep_inst *inst = config_find_inst(i, a_ep);
    if (!inst) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "Unable to find victim EP");
        return;
    }
    int st = zarn_ep_inst_delete(inst);
    if (st != 0)
        cmd_fail_locked(req, st, nullptr);
    else
        cmd_done_locked(req, false);
}

void cmd_ep_connect(zarn_request *req)
{
    connect_cmd(req, true);
}

void cmd_ep_disconnect(zarn_request *req)
{
    connect_cmd(req, false);
}

void cmd_ep_dynamic_types(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], ep[CONFIG_HANDLE_SIZE];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, ep, sizeof ep))
        return;
    unsigned long a_cfg, a_ep;
    if (!cmd_parse_inst(req, ep, &a_ep, "Incorrectly formatted instance handle") ||
        !cmd_parse_config(req, cfg, &a_cfg))
        return;
    zarn_lock();
    zarn_instrument *i = config_find(a_cfg);
    zarn_ep_inst *inst = i ? config_find_inst(i, a_ep) : nullptr;
    if (!inst) {
        zarn_unlock();
        config_reply_error(req, ERR_SYM_NOT_FOUND, i ? "Unable to find EP" : cmd_config_not_found);
        return;
    }
    char *text = nullptr;
    if (inst->spec->dynamic_types) {
        int st = inst->spec->dynamic_types(inst, &text);
        if (st != 0) {
            zarn_error_clear(&zarn_error_cur);
            zarn_unlock();
            config_reply_error(req, ERR_OTHER, zarn_strerror(st));
            return;
        }
    }
    OutputStream *out = config_reply_stream(req);
    write_string(out, "{\"types\":[");
    if (text && *text)
        json_write_string(out, text);
    write_string(out, "]}");
    write_stream(out, 0);
    if (text)
        i->allocator->free(i->allocator, text);
    cmd_done_locked(req, true);
}
