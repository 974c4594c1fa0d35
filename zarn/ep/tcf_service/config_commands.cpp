// configCreate, configDelete, configStart, configStop, describeConfig,
// listConfigs, listEps and getCapabilities.
#include <string.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_sysinfo.h>

#include "command_args.h"
#include "tcf_upload.h"

namespace {

// Reads and finds the configuration of a command whose one argument is
// its handle; the lock is held on success.
zarn_instrument *config_arg(zarn_request *req, const char *message, bool changes)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char handle[CONFIG_HANDLE_SIZE];
    unsigned long addr;
    if (!cmd_read_string(req, inp, handle, sizeof handle) || !cmd_parse_config(req, handle, &addr))
        return nullptr;
    return cmd_lock_config(req, addr, message, changes);
}

void write_member_name(OutputStream *out, const char *name)
{
    json_write_string(out, name);
    write_stream(out, ':');
}

// The row dictionary's text members, when it has them.
void write_rows(OutputStream *out, zarn_dict *dict)
{
    zarn_type *et = zarn_dict_elem_type(dict->type);
    zarn_attr *k = et ? zarn_type_attr_by_name(et, "key") : nullptr;
    zarn_attr *v = et ? zarn_type_attr_by_name(et, "value") : nullptr;
    if (!k || !v)
        return;
    zarn_dict_iter it;
    for (zarn_value *e = zarn_dict_first(dict, &it); e; e = zarn_dict_next(dict, &it)) {
        const char *data = static_cast<const char *>(zarn_value_data(e));
        const char *key, *value;
        memcpy(&key, data + k->offset, sizeof key);
        memcpy(&value, data + v->offset, sizeof value);
        if (!key)
            continue;
        write_stream(out, ',');
        write_member_name(out, key);
        json_write_string(out, value);
    }
}

}  // namespace

void cmd_config_create(zarn_request *req)
{
    ByteArrayInputStream buf;
    InputStream *inp = config_args_stream(req, &buf);
    char name[CONFIG_HANDLE_SIZE];
    if (!cmd_read_string(req, inp, name, sizeof name))
        return;
    zarn_lock();
    zarn_instrument *i;
    int st = zarn_instrument_create(name, &i);
    if (st != 0) {
        cmd_fail_locked(req, st, "Unable to create instrument");
        return;
    }
    i->started = config_notice_started;
    i->stopped = config_notice_stopped;
    i->status = config_notice_status;
    config_owner_add(i, req->channel);
    OutputStream *out = config_reply_stream(req);
    config_handle_write(out, CONFIG_PREFIX, i);
    write_stream(out, 0);
    cmd_done_locked(req, true);
}

void cmd_config_delete(zarn_request *req)
{
    zarn_instrument *i = config_arg(req, cmd_config_not_found, true);
    if (!i)
        return;
    tcf_upload_release_producers(i);
    int st = zarn_instrument_delete(i);
    if (st != 0)
        cmd_fail_locked(req, st, "Unable to delete configuration");
    else
        cmd_done_locked(req, false);
}

void cmd_config_start(zarn_request *req)
{
    zarn_instrument *i = config_arg(req, cmd_config_not_found, true);
    if (!i)
        return;
    if (zarn_instrument_refresh_output_event_actions(i) != 0) {
        cmd_fail_locked(req, ERR_OTHER, "Unable to refresh output events");
        return;
    }
    int st = zarn_instrument_start(i);
    if (st != 0)
        cmd_fail_locked(req, st, "Unable to start configuration");
    else
        cmd_done_locked(req, false);
}

void cmd_config_stop(zarn_request *req)
{
    zarn_instrument *i = config_arg(req, cmd_config_not_found, true);
    if (!i)
        return;
    int st = zarn_instrument_stop(i);
    if (st != 0)
        cmd_fail_locked(req, st, "Unable to stop configuration");
    else
        cmd_done_locked(req, false);
}

void cmd_describe_config(zarn_request *req)
{
    zarn_instrument *i = config_arg(req, "Requested instrument not found", false);
    if (!i)
        return;
    OutputStream *out = config_reply_stream(req);
    write_string(out, "{\"name\":");
    json_write_string(out, i->name ? i->name : "");
    write_string(out, ",\"ep_instances\":[");
    void *it;
    bool first = true;
    for (zarn_ep_inst *e = zarn_ep_inst_iter_first(i, &it); e; e = zarn_ep_inst_iter_next(&it)) {
        if (!first)
            write_stream(out, ',');
        first = false;
        config_handle_write(out, EP_PREFIX, e);
    }
    // "RUNNING" whatever the state: clients compare against this text.
    write_string(out, "],\"state\":\"RUNNING\"}");
    write_stream(out, 0);
    cmd_done_locked(req, true);
}

void cmd_list_configs(zarn_request *req)
{
    OutputStream *out = config_reply_stream(req);
    zarn_lock();
    write_stream(out, '[');
    void *it;
    bool first = true;
    for (zarn_instrument *i = zarn_instrument_iter_first(&it); i; i = zarn_instrument_iter_next(&it)) {
        if (!first)
            write_stream(out, ',');
        first = false;
        config_handle_write(out, CONFIG_PREFIX, i);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    cmd_done_locked(req, true);
}

void cmd_list_eps(zarn_request *req)
{
    OutputStream *out = config_reply_stream(req);
    zarn_lock();
    write_stream(out, '[');
    void *it;
    bool first = true;
    for (zarn_ep_spec *s = zarn_ep_spec_iter_first(&it); s; s = zarn_ep_spec_iter_next(&it)) {
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, s->name);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    cmd_done_locked(req, true);
}

void cmd_get_capabilities(zarn_request *req)
{
    OutputStream *out = config_reply_stream(req);
    write_string(out, "{\"SystemInfo\":");
    zarn_namespace *ns = nullptr;
    zarn_type *dict_type = nullptr;
    const char *text = "S[sysinfo_row,k[key,s]v[value,s]]D[t[sysinfo_row]]";
    if (zarn_namespace_create(zarn_stdlib_allocator, &ns) == 0 &&
        zarn_type_parse2(ns, &text, nullptr, &dict_type) == 0 && dict_type) {
        zarn_sysinfo info = {};
        zarn_dict_create(&info.properties, dict_type);
        zarn_sysinfo_get(&info);
        write_stream(out, '{');
        bool first = true;
        const char *names[] = {"Name", "Version", "Release"};
        const char *values[] = {info.sysname, info.version, info.release};
        for (int k = 0; k < 3; k++) {
            if (!values[k])
                continue;
            if (!first)
                write_stream(out, ',');
            first = false;
            write_member_name(out, names[k]);
            json_write_string(out, values[k]);
        }
        if (!first)
            write_rows(out, &info.properties);
        write_stream(out, '}');
        zarn_sysinfo_free(&info);
        zarn_dict_delete(&info.properties);
    } else {
        write_string(out, "null");
    }
    if (ns)
        zarn_namespace_delete(ns);
    write_stream(out, '}');
    write_stream(out, 0);
    config_reply_result(req);
}
