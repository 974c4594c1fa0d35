/* A message transport that records each call and answers as told. */
#include <stdio.h>
#include <string.h>

#include "../wopa.h"
#include "host.h"

static struct wopa_stub_kbq_log rec = {.bind_rc = 7};

struct wopa_stub_kbq_log *wopa_stub_kbq(void) { return &rec; }

void wopa_stub_kbq_reset(void) {
    memset(&rec, 0, sizeof rec);
    rec.bind_rc = 7;
}

int kbq_bind(int type, int instance, uint32_t *endpoint, const char *name) {
    rec.binds++;
    rec.bind_type = type;
    rec.bind_instance = instance;
    memcpy(rec.endpoint, endpoint, sizeof rec.endpoint);
    snprintf(rec.bind_name, sizeof rec.bind_name, "%s", name ? name : "(null)");
    if (rec.word1)
        endpoint[1] = rec.word1;
    return rec.bind_rc;
}

int kbq_send(int handle, uint32_t dest, uint32_t msg_type, uint32_t msg_code, const void *data,
             uint32_t len, void *reply, uint32_t reply_len, uint32_t flags) {
    rec.sends++;
    rec.send_handle = handle;
    rec.dest = dest;
    rec.msg_type = msg_type;
    rec.msg_code = msg_code;
    rec.len = len;
    size_t n = len < sizeof rec.data ? len : sizeof rec.data - 1;
    memcpy(rec.data, data, n);
    rec.data[n] = '\0';
    rec.reply_given = reply != NULL;
    rec.reply_len = reply_len;
    rec.flags = flags;
    return rec.send_rc;
}

int kbq_unbind(int handle, uint32_t port) {
    rec.unbinds++;
    rec.unbind_handle = handle;
    rec.unbind_port = port;
    return 0;
}
