// tcf_download: copies a remote virtual stream, reached through the proxy's
// target channel, into a local file. The remote commands and their replies
// run on the dispatch thread; the configuring thread waits for them with
// the library's notification, which releases the global lock meanwhile.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_tcf_service.h>

#include "tcf.h"

using namespace zarn_ep_kit;

namespace {

enum {
    CONNECTING = 0,
    CONNECTED = 1,
    START_REQUESTED = 2,
    RUNNING = 3,
    STOP_REQUESTED = 4,
    DISCONNECTING = 5,
    DISCONNECTED = 6
};

const unsigned block_size = 4096;

// How long a create or delete waits for an answer the remote owes. A
// remote that keeps its channel open and never answers would otherwise
// hold the configuring thread, and every peer's commands behind it.
const unsigned kAnswerMs = 30000;

enum { CONNECT_CMD, READ_CMD, DISCONNECT_CMD, COMMAND_KINDS };

struct download_state;

// One command sent to the remote. Its answer may come after the download
// gave up on it, or never, so it outlives the download.
struct command {
    download_state *st;  // NULL once nobody waits for the answer
    int kind;
    char id[1];          // the stream identifier, allocated beyond
};

struct download_state {
    Channel *remote;
    FILE *file;
    zarn_ep_inst *inst;
    int state;         // atomic
    int error;         // 0, 1 error, -1 end of stream; dispatch thread
    int read_pending;  // atomic
    unsigned buffered;
    download_state *next;  // the host's downloads, under the lock
    command *owed[COMMAND_KINDS];  // answers still to come; dispatch thread
    const char *unanswered;  // the command a wait gave up on, under the lock
    char buf[block_size];
    char id[1];        // the stream identifier, allocated beyond
};

// A remote keeps one reader of a stream per channel, so two downloads of
// one stream through one channel would each get part of it, and the first
// to disconnect would end the other.
download_state *g_downloads;

bool already_downloaded(Channel *remote, const char *id)
{
    for (download_state *d = g_downloads; d; d = d->next)
        if (d->remote == remote && strcmp(d->id, id) == 0)
            return true;
    return false;
}

void forget(download_state *st)
{
    for (download_state **p = &g_downloads; *p; p = &(*p)->next)
        if (*p == st) {
            *p = st->next;
            return;
        }
}

int get_state(download_state *st) { return __atomic_load_n(&st->state, __ATOMIC_ACQUIRE); }
void set_state(download_state *st, int s) { __atomic_store_n(&st->state, s, __ATOMIC_RELEASE); }
int pending(download_state *st) { return __atomic_load_n(&st->read_pending, __ATOMIC_ACQUIRE); }
void set_pending(download_state *st, int v) { __atomic_store_n(&st->read_pending, v, __ATOMIC_RELEASE); }

void wait_while(download_state *st, bool (*busy)(download_state *))
{
    while (busy(st)) {
        int rc = zarn_notify_wait();
        if (rc != 0)
            fprintf(stderr, "Error waiting for wakeup signal: %s\n", zarn_strerror(rc));
    }
}

void trace_report(const char *what, int err)
{
    if (!log_file)
        return;
    print_trace(LOG_ALWAYS, "ERROR %s stream:\n\tCode: %d\n\tFormat: %s", what, get_error_code(err),
                errno_to_str(err));
}

unsigned answer_ms()
{
    // Tests shorten it.
    const char *env = getenv("ZARN_TCF_DOWNLOAD_ANSWER_MS");
    if (!env || !*env)
        return kAnswerMs;
    char *end;
    unsigned long ms = strtoul(env, &end, 10);
    return *end || ms == 0 || ms > 3600000 ? kAnswerMs : (unsigned)ms;
}

void write_command(Channel *c, command *cmd, const char *name, ReplyHandlerCB reply)
{
    protocol_send_command(c, "Streams", name, reply, cmd);
    json_write_string(&c->out, cmd->id);
    write_stream(&c->out, 0);
    if (cmd->kind == READ_CMD) {
        json_write_ulong(&c->out, block_size);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

void send(download_state *st, int kind, const char *name, ReplyHandlerCB reply)
{
    size_t len = strlen(st->id);
    auto *cmd = static_cast<command *>(loc_alloc(sizeof(command) + len));
    cmd->st = st;
    cmd->kind = kind;
    memcpy(cmd->id, st->id, len + 1);
    st->owed[kind] = cmd;
    write_command(st->remote, cmd, name, reply);
}

// The download an answer is for, NULL when it gave up on it; frees cmd.
download_state *answered(void *arg)
{
    auto *cmd = static_cast<command *>(arg);
    download_state *st = cmd->st;
    if (st)
        st->owed[cmd->kind] = nullptr;
    loc_free(cmd);
    return st;
}

void abandon(download_state *st, int kind)
{
    if (st->owed[kind])
        st->owed[kind]->st = nullptr;
    st->owed[kind] = nullptr;
}

// Reads a reply that holds only an error report; false when malformed.
bool read_plain_reply(Channel *c, int *err)
{
    Trap trap;
    if (!set_trap(&trap))
        return false;
    *err = read_errno(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    clear_trap(&trap);
    return true;
}

void write_buffer(download_state *st)
{
    if (st->buffered && fwrite_unlocked(st->buf, 1, st->buffered, st->file) != st->buffered)
        st->error = 1;
    st->buffered = 0;
    if (st->file && fflush(st->file) != 0)
        st->error = 1;
}

void read_reply(Channel *c, void *arg, int error);

void send_read(download_state *st)
{
    set_pending(st, 1);
    send(st, READ_CMD, "read", read_reply);
}

void late_reply(Channel *, void *arg, int)
{
    loc_free(arg);
}

void connect_reply(Channel *c, void *arg, int error)
{
    auto *cmd = static_cast<command *>(arg);
    if (!cmd->st) {
        // Nobody waits for this stream any more: leave it as it was.
        int err = 0;
        if (!error && read_plain_reply(c, &err) && !err) {
            cmd->kind = DISCONNECT_CMD;
            write_command(c, cmd, "disconnect", late_reply);
        } else {
            loc_free(cmd);
        }
        return;
    }
    download_state *st = answered(arg);
    bool failed = false, malformed = false;
    if (error) {
        print_trace(LOG_ALWAYS, "Reply error %d: %s\n", error, errno_to_str(error));
        failed = true;
    } else {
        int err = 0;
        malformed = !read_plain_reply(c, &err);
        if (err) {
            trace_report("connecting to", err);
            failed = true;
        }
        failed = failed || malformed;
    }
    zarn_lock();
    if (failed) {
        set_state(st, DISCONNECTED);
    } else {
        channel_lock(st->remote);
        set_state(st, CONNECTED);
    }
    zarn_notify_signal();
    zarn_unlock();
    if (malformed)
        exception(ERR_JSON_SYNTAX);
}

void disconnect_reply(Channel *c, void *arg, int error)
{
    download_state *st = answered(arg);
    if (!st)
        return;
    bool malformed = false;
    if (error) {
        print_trace(LOG_ALWAYS, "Reply error %d: %s\n", error, errno_to_str(error));
    } else {
        int err = 0;
        malformed = !read_plain_reply(c, &err);
        if (err)
            trace_report("disconnecting from", err);
    }
    zarn_lock();
    set_state(st, DISCONNECTED);
    channel_unlock(st->remote);
    zarn_notify_signal();
    zarn_unlock();
    if (malformed)
        exception(ERR_JSON_SYNTAX);
}

// Parses data, error report, lost count and end flag; false when malformed.
bool parse_read(Channel *c, download_state *st, int *report, uint64_t *lost, int *eos)
{
    Trap trap;
    if (!set_trap(&trap))
        return false;
    char *data;
    size_t n;
    json_read_binary(&c->inp, &data, &n);
    size_t room = block_size - st->buffered;
    if (data && n)
        memcpy(st->buf + st->buffered, data, n < room ? n : room);
    st->buffered += (unsigned)(n < room ? n : room);
    loc_free(data);
    if (n > room)
        st->error = 1;
    json_test_char(&c->inp, 0);
    *report = read_errno(&c->inp);
    json_test_char(&c->inp, 0);
    *lost = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    *eos = json_read_boolean(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    clear_trap(&trap);
    return true;
}

void read_reply(Channel *c, void *arg, int error)
{
    download_state *st = answered(arg);
    if (!st)
        return;
    bool malformed = false;
    if (error) {
        print_trace(LOG_ALWAYS, "Reply error %d: %s\n", error, errno_to_str(error));
        st->error = 1;
    } else {
        int report = 0, eos = 0;
        uint64_t lost = 0;
        malformed = !parse_read(c, st, &report, &lost, &eos);
        if (malformed) {
            st->error = 1;
        } else if (report) {
            // A remote that answers every read with an error would
            // otherwise be asked again for ever.
            trace_report("reading", report);
            st->error = 1;
        } else if (lost) {
            st->error = 1;
        } else if (eos && st->error == 0) {
            st->error = -1;
        }
    }
    int s = get_state(st);
    if (s == RUNNING)
        write_buffer(st);
    if (st->error == 0 && s < DISCONNECTING) {
        // A delete that starts now waits for its disconnect, which comes
        // after this on this thread.
        set_pending(st, 0);
        if (get_state(st) == RUNNING)
            send_read(st);
        return;
    }
    // Once disconnected a delete waits only for this read: the read ends
    // under the lock, and nothing of the download is touched after.
    zarn_lock();
    s = get_state(st);
    if (s == DISCONNECTED) {
        zarn_ep_inst_state_stopped(st->inst);
    } else if (s == RUNNING) {
        set_state(st, CONNECTED);
        zarn_ep_inst_state_stopped(st->inst);
    }
    set_pending(st, 0);
    zarn_notify_signal();
    zarn_unlock();
    // Only once the instance has stopped: the exception ends the channel,
    // and no further answer would come to stop it.
    if (malformed)
        exception(ERR_JSON_SYNTAX);
}

void connect_step(void *arg)
{
    send(static_cast<download_state *>(arg), CONNECT_CMD, "connect", connect_reply);
}

void disconnect_step(void *arg)
{
    send(static_cast<download_state *>(arg), DISCONNECT_CMD, "disconnect", disconnect_reply);
}

void start_step(void *arg)
{
    auto *st = static_cast<download_state *>(arg);
    // Bytes that came with the end of the stream while stopped are kept.
    if (st->error != 1)
        write_buffer(st);
    if (!pending(st) && st->error == 0)
        send_read(st);
    zarn_lock();
    if (st->error != 0) {
        set_state(st, CONNECTED);
        zarn_ep_inst_state_stopped(st->inst);
    } else {
        set_state(st, RUNNING);
        zarn_ep_inst_state_started(st->inst);
    }
    zarn_unlock();
}

void stop_step(void *arg)
{
    auto *st = static_cast<download_state *>(arg);
    zarn_lock();
    set_state(st, CONNECTED);
    zarn_ep_inst_state_stopped(st->inst);
    zarn_unlock();
}

bool is_connecting(download_state *st) { return get_state(st) == CONNECTING; }
bool is_disconnecting(download_state *st) { return get_state(st) == DISCONNECTING || pending(st); }

// The bound of a wait has passed: stop waiting for what the remote still
// owes, as if it had failed. Answers that come later find nobody.
void give_up(void *arg)
{
    auto *st = static_cast<download_state *>(arg);
    zarn_lock();
    int s = get_state(st);
    if ((s == CONNECTING && !st->owed[CONNECT_CMD]) || (s == DISCONNECTING && !st->owed[DISCONNECT_CMD])) {
        // Not sent yet: another bound from now.
        post_event_with_delay(give_up, st, answer_ms() * 1000ul);
        zarn_unlock();
        return;
    }
    const char *what = nullptr;
    if (s == CONNECTING) {
        what = "connect";
        abandon(st, CONNECT_CMD);
        set_state(st, DISCONNECTED);
    } else if (s == DISCONNECTING) {
        what = "disconnect";
        abandon(st, DISCONNECT_CMD);
        set_state(st, DISCONNECTED);
        channel_unlock(st->remote);
    }
    if ((s == DISCONNECTING || s == DISCONNECTED) && pending(st)) {
        if (!what)
            what = "read";
        abandon(st, READ_CMD);
        zarn_ep_inst_state_stopped(st->inst);
        set_pending(st, 0);
    }
    if (what)
        st->unanswered = what;
    zarn_notify_signal();
    zarn_unlock();
}

void keep_waiting(void *arg)
{
    cancel_event(give_up, arg, 0);
}

// As wait_while, for answers of the remote, but no longer than answer_ms:
// then it gives up on them and st->unanswered names the command.
void wait_answer(download_state *st, bool (*busy)(download_state *))
{
    st->unanswered = nullptr;
    if (!busy(st))
        return;
    post_event_with_delay(give_up, st, answer_ms() * 1000ul);
    wait_while(st, busy);
    // On the dispatch thread: give_up has run to its end or will not run.
    zarn_post_event_sync(keep_waiting, st);
}

void report_unanswered(download_state *st, bool create)
{
    if (!st->unanswered)
        return;
    if (create)
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "tcf_download: the remote did not answer \"%s\" of stream %s in %u ms",
                       st->unanswered, st->id, answer_ms());
    else
        fprintf(stderr, "tcf_download: the remote did not answer \"%s\" of stream %s in %u ms\n", st->unanswered,
                st->id, answer_ms());
}

// Disconnects unless that has happened already, and waits for the end of
// the outstanding commands.
void disconnect(download_state *st)
{
    if (get_state(st) != DISCONNECTED) {
        set_state(st, DISCONNECTING);
        post_event(disconnect_step, st);
    }
    wait_answer(st, is_disconnecting);
}

int download_create(zarn_ep_inst *inst)
{
    const char *id = member_str(inst, "stream_id");
    const char *filename = member_str(inst, "filename");
    if (!id || !*id || !zarn_config_channel_down)
        return ZARN_ERR_LOGIC;
    if (already_downloaded(zarn_config_channel_down, id)) {
        fprintf(stderr, "Stream %s is already being downloaded\n", id);
        return ZARN_ERR_LOGIC;
    }
    zarn_allocator *a = inst->allocator;
    size_t len = strlen(id);
    auto *st = a ? static_cast<download_state *>(a->alloc(a, sizeof(download_state) + len)) : nullptr;
    if (!st)
        return ZARN_ERR_NOMEM;
    memset(st, 0, sizeof *st);
    memcpy(st->id, id, len + 1);
    st->remote = zarn_config_channel_down;
    st->inst = inst;
    st->next = g_downloads;
    g_downloads = st;
    set_state(st, CONNECTING);
    post_event(connect_step, st);
    wait_answer(st, is_connecting);
    if (get_state(st) == CONNECTED && filename && *filename) {
        st->file = fopen(filename, "wb");
        if (st->file) {
            inst->private_ = st;
            return 0;
        }
    }
    report_unanswered(st, true);
    disconnect(st);
    report_unanswered(st, true);
    forget(st);
    a->free(a, st);
    return ZARN_ERR_LOGIC;
}

int download_start(zarn_ep_inst *inst)
{
    auto *st = private_of<download_state>(inst);
    set_state(st, START_REQUESTED);
    zarn_post_event_sync(start_step, st);
    return get_state(st) == RUNNING ? 0 : ZARN_ERR_LOGIC;
}

int download_stop(zarn_ep_inst *inst)
{
    auto *st = private_of<download_state>(inst);
    set_state(st, STOP_REQUESTED);
    zarn_post_event_sync(stop_step, st);
    return 0;
}

void download_delete(zarn_ep_inst *inst)
{
    auto *st = private_of<download_state>(inst);
    if (!st)
        return;
    disconnect(st);
    report_unanswered(st, false);
    // No reply is outstanding now; what a stopped download had read is kept.
    write_buffer(st);
    fclose(st->file);
    forget(st);
    inst->allocator->free(inst->allocator, st);
    inst->private_ = nullptr;
}

int download_refresh(zarn_ep_inst *) { return 0; }

const zarn_ep_output download_outputs[] = {{"t[zarn.wildcard]", 0, 0}};

zarn_ep_spec download_spec = {
    .name = "tcf_download",
    .create = download_create,
    .delete_ = download_delete,
    .start = download_start,
    .stop = download_stop,
    .refresh_output_event_actions = download_refresh,
    .types = "N[zarn.output_inst_thread]S[zarn.wildcard]N[zarn.setting]"
             "S[tcf_download.workarea,v[stream_id,s,n[zarn.setting]]v[filename,s,n[zarn.setting]],"
             "n[zarn.output_inst_thread]]",
    .workarea = "t[tcf_download.workarea]",
    .output_count = 1,
    .outputs = download_outputs,
};

registration g_registration = {&download_spec, 0};

}  // namespace

extern "C" int zarn_tcf_download_register(void)
{
    return g_registration.add();
}

extern "C" int zarn_tcf_download_unregister(void)
{
    return g_registration.remove();
}
