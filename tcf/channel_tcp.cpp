// TCP transport: URL parsing, the listener and client connections.
#include "tcf_channel_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tcf_alloc.h"
#include "tcf_errors.h"
#include "tcf_events.h"
#include "tcf_internal.h"
#include "tcf_trace.h"

struct ChannelServer {
    int fd;
    int wake[2];
    int port;
    Protocol *proto;
    BroadcastGroup *bcg;
    bool closed;
    pthread_t thread;
    bool have_thread;
};

namespace {

// "TCP:host:port", "TCP::port" or "TCP:port".
bool parse_url(const char *url, std::string *host, std::string *port)
{
    if (strncasecmp(url, "TCP:", 4) != 0)
        return false;
    const char *rest = url + 4;
    const char *colon = strrchr(rest, ':');
    if (colon) {
        host->assign(rest, static_cast<size_t>(colon - rest));
        port->assign(colon + 1);
    } else {
        host->clear();
        port->assign(rest);
    }
    if (port->empty())
        *port = "0";
    for (char ch : *port) {
        if (ch < '0' || ch > '9')
            return false;
    }
    return true;
}

bool resolve(const std::string &host, const std::string &port, bool passive, struct sockaddr_in *sa)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    struct addrinfo *res = nullptr;
    int r = getaddrinfo(host.empty() ? (passive ? nullptr : "127.0.0.1") : host.c_str(), port.c_str(), &hints, &res);
    if (r != 0 || !res) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    memcpy(sa, res->ai_addr, sizeof *sa);
    freeaddrinfo(res);
    return true;
}

std::string peer_name_of(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    char buf[64] = "TCP:?";
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        snprintf(buf, sizeof buf, "TCP:%s:%u", ip, ntohs(sa.sin_port));
    }
    return buf;
}

struct Accepted {
    ChannelServer *s;
    int fd;
};

void accepted_event(void *arg)
{
    Accepted *a = static_cast<Accepted *>(arg);
    if (a->s->closed) {
        close(a->fd);
    } else {
        int one = 1;
        setsockopt(a->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcf::channel_create_fd(a->fd, peer_name_of(a->fd).c_str(), a->s->proto, a->s->bcg);
    }
    delete a;
}

void *accept_main(void *arg)
{
    ChannelServer *s = static_cast<ChannelServer *>(arg);
    for (;;) {
        struct pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return nullptr;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept(s->fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            // Out of descriptors and the like: wait a moment, try again.
            poll(&p[1], 1, 100);
            continue;
        }
        post_event(accepted_event, new Accepted{s, fd});
    }
}

void server_free_event(void *arg)
{
    ChannelServer *s = static_cast<ChannelServer *>(arg);
    protocol_release(s->proto);
    loc_free(s);
}

}  // namespace

extern "C" ChannelServer *channel_server(const char *url, Protocol *proto, BroadcastGroup *bcg)
{
    std::string host, port;
    if (!parse_url(url, &host, &port)) {
        errno = EINVAL;
        return nullptr;
    }
    struct sockaddr_in sa;
    if (!resolve(host, port, true, &sa))
        return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 16) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    ChannelServer *s = static_cast<ChannelServer *>(loc_alloc_zero(sizeof(ChannelServer)));
    s->fd = fd;
    s->port = ntohs(sa.sin_port);
    s->proto = proto;
    protocol_reference(proto);
    s->bcg = bcg;
    if (pipe2(s->wake, O_CLOEXEC) < 0 || pthread_create(&s->thread, nullptr, accept_main, s) != 0) {
        int e = errno ? errno : EAGAIN;
        close(fd);
        protocol_release(proto);
        loc_free(s);
        errno = e;
        return nullptr;
    }
    s->have_thread = true;
    char ip[INET_ADDRSTRLEN];
    char id[64];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    snprintf(id, sizeof id, "TCP:%s:%d", ip, s->port);
    locator_add_own_peer(id);
    trace(LOG_CHANNEL, "server listening on port %d", s->port);
    return s;
}

extern "C" int channel_server_port(ChannelServer *s)
{
    return s->port;
}

extern "C" void channel_server_close(ChannelServer *s)
{
    if (!s || s->closed)
        return;
    s->closed = true;
    close(s->wake[1]);
    if (s->have_thread)
        pthread_join(s->thread, nullptr);
    close(s->wake[0]);
    close(s->fd);
    // Connections the accept thread already posted see closed and go; the
    // record goes after them.
    post_event(server_free_event, s);
}

extern "C" Channel *channel_connect(const char *url, Protocol *proto, BroadcastGroup *bcg)
{
    std::string host, port;
    if (!parse_url(url, &host, &port)) {
        errno = EINVAL;
        return nullptr;
    }
    struct sockaddr_in sa;
    if (!resolve(host, port, false, &sa))
        return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return tcf::channel_create_fd(fd, peer_name_of(fd).c_str(), proto, bcg);
}
