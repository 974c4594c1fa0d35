// Private to the configuration service: requests, replies, owners, handles.
#ifndef ZARN_TCF_SERVICE_H
#define ZARN_TCF_SERVICE_H

#include <stddef.h>

#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_ep.h>

#include "service_queue.h"
#include "tcf.h"

typedef struct zarn_request zarn_request;
typedef void (*zarn_request_fn)(zarn_request *req);

struct zarn_request {
    zarn_queue_event link;
    zarn_request_fn fn;
    Channel *channel;
    char *token;
    ByteArrayOutputStream reply;
    char *args;
    size_t args_len;
};

// The service queue (worker thread "zarn_tcf_event") and the text buffer
// the string readers use on the worker.
extern zarn_event_queue *config_queue;
extern bbuf config_text_buf;

// ---- Replies (worker thread; each frees the request and unlocks its
// channel on the dispatch thread) ----
void config_reply_result(zarn_request *req);
void config_reply_none(zarn_request *req);
// Answers with (code, message), appending the error chain when the caller
// holds the global lock; message may be NULL.
void config_reply_error(zarn_request *req, int code, const char *message);
// The argument bytes as a stream; valid until config_free_args.
InputStream *config_args_stream(zarn_request *req, ByteArrayInputStream *buf);
void config_free_args(zarn_request *req);
// Output stream of the request's result bytes.
OutputStream *config_reply_stream(zarn_request *req);

// Receipt: queues fn with the channel's message (dispatch thread).
void config_receive(char *token, Channel *c, zarn_request_fn fn);

// ---- Handles ----
#define CONFIG_PREFIX "AC"
#define EP_PREFIX "EP"
void config_handle_write(OutputStream *out, const char *prefix, const void *object);
// 1 with *addr set when text is prefix and a decimal number that fits.
int config_handle_parse(const char *prefix, const char *text, unsigned long *addr);
// Lock held; NULL when no instrument or instance has that address.
zarn_instrument *config_find(unsigned long addr);
zarn_ep_inst *config_find_inst(zarn_instrument *instrument, unsigned long addr);

// ---- Owners (any thread; the list has its own mutex, inner to the global
// lock) ----
// Records that c (locked by the running request) created instrument; when
// c has closed already, the node is left without channel and a cleanup is
// queued.
void config_owner_add(zarn_instrument *instrument, Channel *c);
// The owner's channel (NULL when closed); *found says whether a node exists.
Channel *config_owner_channel(const zarn_instrument *instrument, int *found);
// The serial of the instrument's owner node (0 for none): a notice taken
// under one node is not sent once a new instrument at the same address
// has another.
unsigned long config_owner_serial(const zarn_instrument *instrument);
// The owner's channel while the node of that serial still exists.
Channel *config_owner_channel_of(const zarn_instrument *instrument, unsigned long serial);
void config_owner_ini(void);

// ---- Notices ----
void config_notice_started(zarn_ep_inst *inst);
void config_notice_stopped(zarn_ep_inst *inst);
void config_notice_status(zarn_ep_inst *inst, int level, const char *text);

// ---- Commands (worker thread) ----
void cmd_config_create(zarn_request *req);
void cmd_config_delete(zarn_request *req);
void cmd_config_start(zarn_request *req);
void cmd_config_stop(zarn_request *req);
void cmd_describe_config(zarn_request *req);
void cmd_list_configs(zarn_request *req);
void cmd_list_eps(zarn_request *req);
void cmd_get_capabilities(zarn_request *req);
void cmd_describe_ep(zarn_request *req);
void cmd_ep_create(zarn_request *req);
void cmd_ep_delete(zarn_request *req);
void cmd_ep_connect(zarn_request *req);
void cmd_ep_disconnect(zarn_request *req);
void cmd_ep_dynamic_types(zarn_request *req);
void cmd_ep_inject_event(zarn_request *req);
void cmd_ep_setting_set(zarn_request *req);
void cmd_event_disable(zarn_request *req);
void cmd_event_enable(zarn_request *req);

#endif
