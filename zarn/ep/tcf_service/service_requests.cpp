// Requests: receipt on the dispatch thread, the three reply senders, and
// the error reply with the library's error chain.
#include <string.h>

#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>

#include "service.h"

namespace {

// The collection stream for arguments; dispatch thread only.
ByteArrayOutputStream arg_collect;
bool arg_collect_made;

struct error_reply {
    Channel *channel;
    char *token;
    int code;
    char *message;
};

void write_header(Channel *c, const char *token)
{
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
}

void finish(zarn_request *req)
{
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&req->reply, &data, &size);
    loc_free(data);
    loc_free(req->args);
    Channel *c = req->channel;
    loc_free(req->token);
    loc_free(req);
    channel_unlock(c);
}

void send_result(void *arg)
{
    auto *req = static_cast<zarn_request *>(arg);
    Channel *c = req->channel;
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&req->reply, &data, &size);
    write_header(c, req->token);
    write_errno(&c->out, 0);
    if (size)
        write_block_stream(&c->out, data, size);
    write_stream(&c->out, MARKER_EOM);
    loc_free(data);
    finish(req);
}

void send_none(void *arg)
{
    auto *req = static_cast<zarn_request *>(arg);
    Channel *c = req->channel;
    write_header(c, req->token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    finish(req);
}

void send_error(void *arg)
{
    auto *e = static_cast<error_reply *>(arg);
    Channel *c = e->channel;
    write_header(c, e->token);
    write_errno(&c->out, set_errno(e->code, e->message));
    write_stream(&c->out, MARKER_EOM);
    loc_free(e->message);
    loc_free(e->token);
    loc_free(e);
    channel_unlock(c);
}

void queued(zarn_queue_event *ev)
{
    auto *req = reinterpret_cast<zarn_request *>(ev);
    req->fn(req);
}

// The message with the pending error chain, or a copy of it; NULL for none.
char *error_text(const char *message)
{
    if (!zarn_islocked() || zarn_error_cur.code == 0)
        return message ? loc_strdup(message) : nullptr;
    bbuf b;
    zarn_status st = bbuf_init_cap(&b, zarn_stdlib_allocator, 128);
    if (st != 0) {
        fprintf(stderr, "Error initializing error message buffer: %s\n", zarn_strerror(ZARN_ERR_NOMEM));
        zarn_error_clear(&zarn_error_cur);
        return nullptr;
    }
    char *text = nullptr;
    st = zarn_error_bbuf_write(&zarn_error_cur, &b, message, ", due to\n\t");
    if (st != 0)
        fprintf(stderr, "Error buffering error message: %s\n", zarn_strerror(st));
    else
        text = loc_strdup(b.buf);
    bbuf_release(&b);
    zarn_error_clear(&zarn_error_cur);
    return text;
}

}  // namespace

OutputStream *config_reply_stream(zarn_request *req)
{
    return &req->reply.out;
}

InputStream *config_args_stream(zarn_request *req, ByteArrayInputStream *buf)
{
    return create_byte_array_input_stream(buf, req->args, req->args_len);
}

void config_free_args(zarn_request *req)
{
    loc_free(req->args);
    req->args = nullptr;
    req->args_len = 0;
}

void config_reply_result(zarn_request *req)
{
    config_free_args(req);
    post_event(send_result, req);
}

void config_reply_none(zarn_request *req)
{
    config_free_args(req);
    post_event(send_none, req);
}

void config_reply_error(zarn_request *req, int code, const char *message)
{
    config_free_args(req);
    auto *e = static_cast<error_reply *>(loc_alloc_zero(sizeof(error_reply)));
    e->channel = req->channel;
    e->token = req->token;
    e->code = code;
    e->message = error_text(message);
    // A library status travels as "other" with the status beside it; its
    // own text says more than the system's text of the same number.
    if (!e->message && code > 0 && code < STD_ERR_BASE)
        e->message = loc_strdup(zarn_strerror(code));
    char *data;
    size_t size;
    get_byte_array_output_stream_data(&req->reply, &data, &size);
    loc_free(data);
    loc_free(req);
    post_event(send_error, e);
}

void config_receive(char *token, Channel *c, zarn_request_fn fn)
{
    if (!arg_collect_made) {
        create_byte_array_output_stream(&arg_collect);
        arg_collect_made = true;
    }
    auto *req = static_cast<zarn_request *>(loc_alloc_zero(sizeof(zarn_request)));
    req->link.handler = queued;
    req->fn = fn;
    req->channel = c;
    req->token = loc_strdup(token);
    create_byte_array_output_stream(&req->reply);
    // The bytes a message stream holds in memory go over in one block: a
    // large argument holds up the dispatch thread for a copy, not a loop.
    InputStream *inp = &c->inp;
    if (inp->cur && inp->end > inp->cur) {
        write_block_stream(&arg_collect.out, reinterpret_cast<const char *>(inp->cur), (size_t)(inp->end - inp->cur));
        inp->cur = inp->end;
    }
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            break;
        write_stream(&arg_collect.out, ch);
    }
    get_byte_array_output_stream_data(&arg_collect, &req->args, &req->args_len);
    channel_lock(c);
    event_queue_post_event(config_queue, &req->link);
}
