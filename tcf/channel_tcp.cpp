// TCP transport: URL parsing, the listener and client connections.
#include "tcf_channel_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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
    int allow_other_users;  // atomic: set on the dispatch thread, read on the accept thread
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
    // The resolver would take a larger number modulo 65536: another port.
    unsigned long n = 0;
    for (char ch : *port) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(ch - '0');
        if (n > 65535)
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

// The owner of the live local socket that has address peer and is
// connected to self, asked of the kernel for that one socket: 1 found (uid
// set), 0 not there, -1 when the kernel cannot be asked so. A socket
// already closed by its program has no owner (inode 0) and counts as not
// there.
int diag_socket_owner(const struct sockaddr_in &peer, const struct sockaddr_in &self, unsigned *uid)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
    } msg;
    memset(&msg, 0, sizeof msg);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The peer's socket as it sees itself: its address first.
    msg.req.id.idiag_sport = peer.sin_port;
    msg.req.id.idiag_dport = self.sin_port;
    msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = self.sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    int result = -1;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof msg)) {
        union {
            char bytes[8192];
            struct nlmsghdr align;
        } buf;
        ssize_t n;
        do
            n = recv(fd, buf.bytes, sizeof buf.bytes, 0);
        while (n < 0 && errno == EINTR);
        const struct nlmsghdr *h = &buf.align;
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n))) {
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
                if (e->error == -ENOENT)
                    result = 0;
            } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                const struct inet_diag_msg *m = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
                // Only a socket connected to us, and still a program's.
                result = 0;
                if (m->id.idiag_dst[0] == self.sin_addr.s_addr && m->id.idiag_dport == self.sin_port &&
                    m->idiag_inode != 0) {
                    *uid = m->idiag_uid;
                    result = 1;
                }
            }
        }
    }
    close(fd);
    return result;
}

// As diag_socket_owner, from the kernel's whole table of TCP sockets: for
// systems without the socket-diagnostics netlink.
int table_socket_owner(const struct sockaddr_in &peer, const struct sockaddr_in &self, unsigned *uid)
{
    FILE *f = fopen("/proc/net/tcp", "re");
    if (!f)
        return 0;
    char line[512];
    int found = 0;
    // Addresses are printed as the raw 32-bit word in hexadecimal, ports in
    // host order.
    unsigned want_port = ntohs(peer.sin_port), self_port = ntohs(self.sin_port);
    while (!found && fgets(line, sizeof line, f)) {
        unsigned la, lp, ra, rp, st, u;
        unsigned long inode;
        if (sscanf(line, " %*u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %u %*d %lu", &la, &lp, &ra, &rp, &st, &u,
                   &inode) != 7)
            continue;
        if (la == peer.sin_addr.s_addr && lp == want_port && ra == self.sin_addr.s_addr && rp == self_port &&
            inode != 0) {
            *uid = u;
            found = 1;
        }
    }
    fclose(f);
    return found;
}

// Whether this process may serve the peer on fd. A peer on this host is
// served only when its socket belongs to our own effective user; a peer
// that cannot be found although it comes over loopback (or from our own
// address) is refused too. Peers elsewhere cannot be checked.
bool peer_allowed(ChannelServer *s, int fd, std::string *why)
{
    if (__atomic_load_n(&s->allow_other_users, __ATOMIC_ACQUIRE))
        return true;
    struct sockaddr_in peer, self;
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &pl) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &sl) != 0 || peer.sin_family != AF_INET) {
        *why = "its address is unknown";
        return false;
    }
    unsigned uid;
    char buf[96];
    int owner = diag_socket_owner(peer, self, &uid);
    if (owner < 0)
        owner = table_socket_owner(peer, self, &uid);
    if (owner > 0) {
        if (uid == static_cast<unsigned>(geteuid()))
            return true;
        snprintf(buf, sizeof buf, "its socket belongs to user %u, this agent serves user %u only", uid,
                 static_cast<unsigned>(geteuid()));
        *why = buf;
        return false;
    }
    bool local = (ntohl(peer.sin_addr.s_addr) >> 24) == 127 || peer.sin_addr.s_addr == self.sin_addr.s_addr;
    if (!local)
        return true;
    *why = "the owner of its socket cannot be found";
    return false;
}

// A clear end for a refused peer: the end-of-stream mark and an orderly
// shutdown, with what it already sent read away so no reset is sent.
void refuse(int fd)
{
    const char eos[2] = {static_cast<char>(tcf::kEsc), 2};
    (void)!send(fd, eos, sizeof eos, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    close(fd);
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
        std::string why;
        if (!peer_allowed(s, fd, &why)) {
            std::string name = peer_name_of(fd);
            fprintf(stderr, "TCF: refused peer %s: %s\n", name.c_str(), why.c_str());
            refuse(fd);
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

// The longest queue of connections awaiting accept the system allows, so
// that a burst of peers is not made to retry their connects.
int listen_backlog()
{
    int n = SOMAXCONN;
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "re");
    if (f) {
        int v = 0;
        if (fscanf(f, "%d", &v) == 1 && v > n)
            n = v;
        fclose(f);
    }
    return n;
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
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, listen_backlog()) < 0) {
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

extern "C" void channel_server_allow_other_users(ChannelServer *s, int allow)
{
    __atomic_store_n(&s->allow_other_users, allow ? 1 : 0, __ATOMIC_RELEASE);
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
