// The events epStarted, epStopped and status. The callbacks keep only the
// instrument's and the instance's addresses: by the time a notice reaches
// the dispatch thread the instance may be gone, so it is never read there.
#include "service.h"

namespace {

struct notice {
    zarn_queue_event link;
    const zarn_instrument *instrument;
    // The owner node the notice belongs to.
    unsigned long owner;
    const void *inst;
    const char *name;
    int level;
    char *text;
};

// The owner's channel when the configuration still has one.
Channel *owner_channel(const notice *n)
{
    return n->owner ? config_owner_channel_of(n->instrument, n->owner) : nullptr;
}

OutputStream *event_out(Channel *c)
{
    return c->bcg ? &c->bcg->out : &c->out;
}

void send_state(void *arg)
{
    auto *n = static_cast<notice *>(arg);
    if (Channel *c = owner_channel(n)) {
        OutputStream *out = event_out(c);
        write_stringz(out, "E");
        write_stringz(out, "Zarn");
        write_stringz(out, n->name);
        config_handle_write(out, CONFIG_PREFIX, n->instrument);
        write_stream(out, 0);
        config_handle_write(out, EP_PREFIX, n->inst);
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    loc_free(n);
}

void send_status(void *arg)
{
    auto *n = static_cast<notice *>(arg);
    if (Channel *c = owner_channel(n)) {
        OutputStream *out = event_out(c);
        write_stringz(out, "E");
        write_stringz(out, "Zarn");
        write_stringz(out, "status");
        json_write_ulong(out, (unsigned long)(unsigned)n->level);
        write_stream(out, 0);
        config_handle_write(out, CONFIG_PREFIX, n->instrument);
        write_stream(out, 0);
        config_handle_write(out, EP_PREFIX, n->inst);
        write_stream(out, 0);
        write_error_object(out, set_errno(ERR_OTHER, n->text));
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    loc_free(n->text);
    loc_free(n);
}

// On the worker: the notice leaves after the reply of the running command.
void forward(zarn_queue_event *ev)
{
    post_event(send_state, ev);
}

void queue_state(zarn_ep_inst *inst, const char *name)
{
    auto *n = static_cast<notice *>(loc_alloc_zero(sizeof(notice)));
    n->link.handler = forward;
    n->instrument = inst->instrument;
    n->owner = config_owner_serial(inst->instrument);
    n->inst = inst;
    n->name = name;
    event_queue_post_event(config_queue, &n->link);
}

}  // namespace

void config_notice_started(zarn_ep_inst *inst)
{
    queue_state(inst, "epStarted");
}

void config_notice_stopped(zarn_ep_inst *inst)
{
    queue_state(inst, "epStopped");
}

void config_notice_status(zarn_ep_inst *inst, int level, const char *text)
{
    auto *n = static_cast<notice *>(loc_alloc_zero(sizeof(notice)));
    n->instrument = inst->instrument;
    n->owner = config_owner_serial(inst->instrument);
    n->inst = inst;
    n->level = level;
    n->text = loc_strdup(text ? text : "");
    post_event(send_status, n);
}
