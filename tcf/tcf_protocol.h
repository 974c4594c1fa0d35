// Protocol objects (command and event handler tables), channels,
// broadcast groups and outgoing commands.
#ifndef TCF_PROTOCOL_H
#define TCF_PROTOCOL_H

#include "tcf_streams.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Protocol Protocol;
typedef struct Channel Channel;
typedef struct BroadcastGroup BroadcastGroup;
typedef struct ReplyHandlerInfo ReplyHandlerInfo;

#define CHANNEL_STATE_STARTING 0
#define CHANNEL_STATE_CONNECTED 1
#define CHANNEL_STATE_DISCONNECTED 2

struct Channel {
    InputStream inp;        // the arguments of the message being handled
    OutputStream out;       // writes go to the peer; dropped once closed
    BroadcastGroup *bcg;    // group the channel belongs to, or NULL
    Protocol *protocol;
    int state;
    char *peer_name;        // "TCP:host:port" of the other end
    int peer_service_cnt;   // services the peer announced in its Hello
    char **peer_service_list;
    void *client_data;
    struct ChannelImpl *impl;
};

struct BroadcastGroup {
    OutputStream out;       // every byte goes to every channel of the group
    struct BroadcastImpl *impl;
};

typedef void (*ProtocolCommandHandler)(char *token, Channel *c);
typedef void (*ProtocolCommandHandler2)(char *token, Channel *c, void *client_data);
typedef void (*ProtocolEventHandler2)(Channel *c, void *client_data);
// error 0: c->inp is at the reply's data; otherwise ERR_INV_COMMAND for an
// "N" reply or ERR_CHANNEL_CLOSED when the channel closed first.
typedef void (*ReplyHandlerCB)(Channel *c, void *client_data, int error);
typedef void (*ChannelListener)(Channel *c);

Protocol *protocol_alloc(void);
void protocol_reference(Protocol *p);
void protocol_release(Protocol *p);
void add_command_handler(Protocol *p, const char *service, const char *name, ProtocolCommandHandler handler);
void add_command_handler2(Protocol *p, const char *service, const char *name,
                          ProtocolCommandHandler2 handler, void *client_data);
void add_event_handler2(Protocol *p, const char *service, const char *name,
                        ProtocolEventHandler2 handler, void *client_data);
// Services named in this side's Hello, in registration order ("Locator"
// first).
int protocol_service_count(Protocol *p);
const char *protocol_service_name(Protocol *p, int i);

// Writes "C", a new token, the service and the name; the caller then
// writes the arguments and MARKER_EOM. The handler is called exactly once,
// on the dispatch thread.
ReplyHandlerInfo *protocol_send_command(Channel *c, const char *service, const char *name,
                                        ReplyHandlerCB handler, void *client_data);

BroadcastGroup *broadcast_group_alloc(void);
void broadcast_group_free(BroadcastGroup *bcg);
void channel_set_broadcast_group(Channel *c, BroadcastGroup *bcg);
void channel_clear_broadcast_group(Channel *c);

// A locked channel stays allocated (closed or not) until unlocked.
void channel_lock(Channel *c);
void channel_unlock(Channel *c);
// Safe from any thread while the channel is locked.
int is_channel_closed(Channel *c);
// Sends the end of stream and closes; close listeners run once.
void channel_close(Channel *c);
// Closes after a protocol error, tracing err.
void channel_terminate(Channel *c, int err);
void add_channel_open_listener(ChannelListener listener);
void add_channel_close_listener(ChannelListener listener);

// The Locator: the agent's unique ID (its "getAgentID" answer), and the
// peer IDs ("TCP:host:port") it is reached under, towards which a
// "redirect" is accepted and changes nothing. The ID may be read on any
// thread; peers are added on the dispatch thread.
const char *locator_agent_id(void);
void locator_add_own_peer(const char *peer_id);

// The channel to the target behind a proxy; NULL unless set.
Channel *proxy_get_target_channel(Channel *c);
void channel_set_proxy_target(Channel *c, Channel *target);

#ifdef __cplusplus
}
#endif

#endif
