// TCP channels: a listener that accepts peers and a client connection.
// Call on the dispatch thread (or before the loop runs).
#ifndef TCF_CHANNEL_TCP_H
#define TCF_CHANNEL_TCP_H

#include "tcf_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ChannelServer ChannelServer;

// url is "TCP:host:port" (port 0 picks a free one). Accepted channels use
// proto, join bcg (may be NULL) and send their Hello at once. NULL with
// errno set on failure.
ChannelServer *channel_server(const char *url, Protocol *proto, BroadcastGroup *bcg);
int channel_server_port(ChannelServer *s);
// A peer on this host whose socket belongs to another user than this
// process's effective user is refused (closed at once, with a line on
// standard error) unless allowed here. Peers on other hosts cannot be
// told apart and are served.
void channel_server_allow_other_users(ChannelServer *s, int allow);
void channel_server_close(ChannelServer *s);
// Connects to "TCP:host:port" (blocking) and starts the channel. NULL with
// errno set on failure.
Channel *channel_connect(const char *url, Protocol *proto, BroadcastGroup *bcg);

#ifdef __cplusplus
}
#endif

#endif
