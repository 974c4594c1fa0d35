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
