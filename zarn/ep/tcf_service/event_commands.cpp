// eventEnable, eventDisable, epSettingSet and epInjectEvent.
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

#include "command_args.h"
#include "struct_member_reader.h"

namespace {

void event_cmd(zarn_request *req, bool enable)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], ep[CONFIG_HANDLE_SIZE];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, ep, sizeof ep))
        return;
    int count = 0, st = 0;
    char **texts = arg_read_string_array(inp, &count, &st);
    if (st == 0)
        arg_read_separator(inp, &st);
    if (st) {
        loc_free(texts);
        config_reply_error(req, st, nullptr);
        return;
    }
    unsigned long a_cfg, a_ep;
    if (!cmd_parse_inst(req, ep, &a_ep, "Incorrectly formatted instance handle") ||
        !cmd_parse_config(req, cfg, &a_cfg)) {
        loc_free(texts);
        return;
    }
    zarn_instrument *i = cmd_lock_config(req, a_cfg, cmd_config_not_found, true);
    zarn_ep_inst *inst = i ? config_find_inst(i, a_ep) : nullptr;
    if (i && !inst) {
        zarn_unlock();
        config_reply_error(req, ERR_SYM_NOT_FOUND, "Unable to find EP");
    }
    if (!inst) {
        loc_free(texts);
        return;
    }
    zarn_type *types[ZARN_EP_MAX_TYPES];
    if ((uint32_t)count > ZARN_EP_MAX_TYPES) {
        zarn_unlock();
        loc_free(texts);
        config_reply_error(req, ZARN_ERR_LOGIC, "Unable to parse type");
        return;
    }
    for (int k = 0; k < count; k++) {
        const char *cur = texts[k];
        types[k] = nullptr;
        st = zarn_type_parse2(i->namespace_, &cur, nullptr, &types[k]);
        if (st == 0 && !types[k])
            st = ZARN_ERR_TYPE_STRING;
        if (st != 0) {
            zarn_error_clear(&zarn_error_cur);
            zarn_unlock();
            loc_free(texts);
            config_reply_error(req, st, "Unable to parse type");
            return;
        }
    }
    loc_free(texts);
    zarn_event *event;
    st = zarn_cfg_get_event(i, (uint32_t)count, types, &event);
    if (st != 0) {
        cmd_fail_locked(req, st, enable ? "Unable to enable event" : "Unknown event");
        return;
    }
    st = enable ? zarn_ep_inst_enable_output_event(inst, event) : zarn_ep_inst_disable_output_event(inst, event);
    if (st != 0)
        cmd_fail_locked(req, st, enable ? "Unable to enable event" : "Unable to disable event");
    else
        cmd_done_locked(req, false);
}

// The instance whose thread drives inst while it runs, or NULL.
zarn_ep_inst *driving_instance(zarn_ep_inst *inst)
{
    if (inst->state != ZARN_EP_STARTED)
        return nullptr;
    if (!(inst->flags & ZARN_EP_INPUT_ANY_CTX) && inst->input_ctx > ZARN_CTX_SESSION) {
        // An owner that has stopped (its file ended) has no thread to
        // pause, and a pause would start it again.
        auto *owner = reinterpret_cast<zarn_ep_inst *>(inst->input_ctx);
        return owner->state == ZARN_EP_STARTED ? owner : nullptr;
    }
    // An instance with a thread of its own is stopped itself, so its
    // settings never change under that thread.
    if (inst->flags & ZARN_EP_OUTPUT_INST_THREAD)
        return inst;
    return nullptr;
}

int apply_settings(zarn_request *req, zarn_ep_inst *inst, config_settings *v)
{
    zarn_config_channel_up = req->channel;
    zarn_config_channel_down = proxy_get_target_channel(req->channel);
    int st = 0;
    if (inst->spec->update_settings) {
        st = inst->spec->update_settings(inst, v->count, v->entries);
    } else {
        void *data = zarn_ep_inst_workarea(inst);
        zarn_allocator *a = zarn_type_allocator(inst->workarea_type);
        for (uint32_t k = 0; k < v->count && st == 0; k++)
            st = zarn_value_store(inst->workarea_type, data, v->entries[k].name, &v->entries[k].value, a);
    }
    zarn_config_channel_up = nullptr;
    zarn_config_channel_down = nullptr;
    return st;
}

// False when the object is malformed (the reader raised an error).
// 0, or the reader's code for an object that is no object.
int read_struct(InputStream *inp, config_struct_value *sv)
{
    Trap trap;
    if (!set_trap(&trap))
        return trap.error ? trap.error : ERR_JSON_SYNTAX;
    json_read_struct(inp, json_read_struct_member, sv);
    clear_trap(&trap);
    return 0;
}

// The instance of a live-instance command: handles parsed, configuration
// first; with the lock held on success, answered and unlocked on failure.
zarn_ep_inst *lock_inst(zarn_request *req, const char *cfg, const char *ep, zarn_instrument **instrument)
{
    unsigned long a_cfg, a_ep;
    if (!cmd_parse_config(req, cfg, &a_cfg) || !cmd_parse_inst(req, ep, &a_ep, "Incorrectly formatted EP handle"))
        return nullptr;
    zarn_instrument *i = cmd_lock_config(req, a_cfg, cmd_config_not_found, true);
    if (!i)
        return nullptr;
    zarn_ep_inst *inst = config_find_inst(i, a_ep);
    if (!inst) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "Unable to find requested EP");
        return nullptr;
    }
    *instrument = i;
    return inst;
}

}  // namespace

void cmd_event_enable(zarn_request *req)
{
    event_cmd(req, true);
}

void cmd_event_disable(zarn_request *req)
{
    event_cmd(req, false);
}

void cmd_ep_setting_set(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], ep[256];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, ep, sizeof ep))
        return;
    zarn_instrument *i;
    zarn_ep_inst *inst = lock_inst(req, cfg, ep, &i);
    if (!inst)
        return;
    config_settings v;
    if (!cmd_read_settings_locked(req, inp, inst->spec, i->namespace_, false, &v))
        return;
    zarn_type *wa = v.workarea_type;
    int st;
    for (uint32_t k = 0; k < v.count; k++) {
        zarn_attr *at = zarn_type_attr_by_name(wa, v.entries[k].name);
        if (!at || !zarn_find_nature_str(at->ident, "N[zarn.setting]")) {
            settings_release(wa, v.count, v.entries);
            cmd_fail_locked(req, ERR_OTHER, "attempting to set a non-parameter");
            return;
        }
    }
    zarn_ep_inst *owner = driving_instance(inst);
    if (owner && zarn_ep_inst_stop(owner) != 0) {
        settings_release(wa, v.count, v.entries);
        cmd_fail_locked(req, ERR_OTHER, "error pausing thread");
        return;
    }
    st = apply_settings(req, inst, &v);
    settings_release(wa, v.count, v.entries);
    const char *failure = st != 0 ? "error committing parameters" : nullptr;
    if (!failure)
        write_setting_results(config_reply_stream(req), inst->workarea_type, zarn_ep_inst_workarea(inst));
    // A paused owner runs again whatever happened since the pause.
    if (owner) {
        if (zarn_instrument_refresh_output_event_actions(i) != 0 && !failure)
            failure = "Unable to refresh output events";
        if (zarn_ep_inst_start(owner) != 0 && !failure)
            failure = "error resuming thread";
    }
    if (failure)
        cmd_fail_locked(req, ERR_OTHER, failure);
    else
        cmd_done_locked(req, true);
}

void cmd_ep_inject_event(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char cfg[CONFIG_HANDLE_SIZE], ep[256], type_text[256];
    if (!cmd_read_string(req, inp, cfg, sizeof cfg) || !cmd_read_string(req, inp, ep, sizeof ep) ||
        !cmd_read_string(req, inp, type_text, sizeof type_text))
        return;
    zarn_instrument *i;
    zarn_ep_inst *inst = lock_inst(req, cfg, ep, &i);
    if (!inst)
        return;
    const char *cur = type_text;
    zarn_type *t = nullptr;
    if (zarn_type_parse2(i->namespace_, &cur, nullptr, &t) != 0 || !t) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "error parsing event type");
        return;
    }
    config_struct_value sv = {nullptr, 0};
    if (zarn_value_create2(t, nullptr, &sv.value) != 0) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "error creating event");
        return;
    }
    int bad = read_struct(inp, &sv);
    if (bad || sv.failed) {
        zarn_value_delete(sv.value);
        // Malformed JSON is the reader's code, as for every argument; a
        // member that would not go into the value is the command's own.
        if (bad && !sv.failed)
            cmd_fail_locked(req, bad, nullptr);
        else
            cmd_fail_locked(req, ERR_OTHER, "error parsing parameters");
        return;
    }
    int st = 0;
    arg_read_separator(inp, &st);
    if (st) {
        zarn_value_delete(sv.value);
        cmd_fail_locked(req, st, nullptr);
        return;
    }
    zarn_event *event = nullptr;
    for (uint32_t k = 0; k < i->events.count; k++) {
        if (i->events.array[k]->n > 0 && i->events.array[k]->types[0] == t) {
            event = i->events.array[k];
            break;
        }
    }
    if (!event || event->n != 1) {
        zarn_value_delete(sv.value);
        cmd_fail_locked(req, ERR_OTHER, "error dispatching event type");
        return;
    }
    void *data[1] = {zarn_value_data(sv.value)};
    if (zarn_ep_inst_inject_event(inst, event, data) != 0) {
        zarn_value_delete(sv.value);
        cmd_fail_locked(req, ERR_OTHER, "error injecting event");
        return;
    }
    zarn_unlock();
    zarn_value_delete(sv.value);
    config_reply_none(req);
}
