#include <zarn/zarn_lock.h>

#include "command_args.h"

bool cmd_read_string(zarn_request *req, InputStream *inp, char *buf, size_t size)
{
    int st = 0;
    arg_read_fixed_string(inp, buf, size, &st);
    if (st == 0)
        arg_read_separator(inp, &st);
    if (st) {
        config_reply_error(req, st, nullptr);
        return false;
    }
    return true;
}

bool cmd_parse_config(zarn_request *req, const char *text, unsigned long *addr)
{
    if (config_handle_parse(CONFIG_PREFIX, text, addr))
        return true;
    config_reply_error(req, ERR_OTHER, "Incorrectly formatted Config handle");
    return false;
}

bool cmd_parse_inst(zarn_request *req, const char *text, unsigned long *addr, const char *message)
{
    if (config_handle_parse(EP_PREFIX, text, addr))
        return true;
    config_reply_error(req, ERR_OTHER, message);
    return false;
}

const char cmd_config_not_found[] = "Unable to find requested Configuration";

bool cmd_read_settings_locked(zarn_request *req, InputStream *inp, const zarn_ep_spec *spec, zarn_namespace *ns,
                              bool settings_only, config_settings *v)
{
    zarn_type *wa = nullptr;
    if (spec_types_parse(spec->types, spec->workarea, ns, &wa) != 0) {
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, "error parsing spec types");
        return false;
    }
    *v = {wa, 0, 0, nullptr, settings_only ? 1 : 0};
    int st = 0;
    arg_read_array(inp, read_settings, v, &st);
    if (st == 0)
        arg_read_separator(inp, &st);
    if (st) {
        settings_release(wa, v->count, v->entries);
        cmd_fail_locked(req, st, nullptr);
        return false;
    }
    return true;
}

zarn_instrument *cmd_lock_config(zarn_request *req, unsigned long addr, const char *message, bool changes)
{
    zarn_lock();
    zarn_instrument *i = config_find(addr);
    if (i && changes) {
        int owned;
        config_owner_channel(i, &owned);
        if (!owned)
            i = nullptr;
    }
    if (!i)
        cmd_fail_locked(req, ERR_SYM_NOT_FOUND, message);
    return i;
}

void cmd_fail_locked(zarn_request *req, int code, const char *message)
{
    config_reply_error(req, code, message);
    zarn_unlock();
}

void cmd_done_locked(zarn_request *req, bool result)
{
    zarn_unlock();
    if (result)
        config_reply_result(req);
    else
        config_reply_none(req);
}
