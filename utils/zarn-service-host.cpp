// zarn-service-host: serves the TCF service "Zarn" (with Streams and
// PathMap) on a TCP port until SIGINT or SIGTERM. The port is printed on
// standard output once the server listens. Where orphans come to it (pid 1
// of a namespace, or a subreaper), a reaper process stays in front of it.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zarn/zarn_tcf_service.h>

#include "tcf.h"
#include "zarn-service-host-reaper.h"

namespace {

const char usage_text[] =
    "usage: zarn-service-host [-a <address>] [-p <port>] [-t <address>:<port>] [-L <tcf-log-filename>]\n"
    "                         [-l <tcf-log-mode>] [-U]\n"
    "  -a -- address to listen on (default 127.0.0.1); any peer that can\n"
    "        connect can run processors that read and write this host's\n"
    "        files: give another address only on a network of trusted peers\n"
    "        (peers on other hosts cannot be told apart)\n"
    "  -U -- serve peers on this host whatever user they run as; without it\n"
    "        a local peer whose socket belongs to another user is refused\n"
    "  -p -- TCP port (default 0: a free port, printed on standard output)\n"
    "  -t -- peer to connect to once at start, as the target behind every\n"
    "        client's channel: tcf_download reads that peer's streams\n"
    "  -L -- TCF log file; specify \"-L-\" for stdout\n"
    "  -l -- TCF log mode\n";

void stop_loop(void *) { cancel_event_loop(); }

// Held for the whole run, so a client's target never dangles; once closed,
// commands sent to it fail.
Channel *proxy_target;

void bind_proxy_target(Channel *c)
{
    if (proxy_target && c != proxy_target)
        channel_set_proxy_target(c, proxy_target);
}

void *wait_signal(void *arg)
{
    sigset_t *set = static_cast<sigset_t *>(arg);
    int sig;
    while (sigwait(set, &sig) != 0) {
    }
    post_event(stop_loop, nullptr);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *address = "127.0.0.1";
    const char *port = "0";
    const char *log_name = nullptr;
    const char *mode_text = nullptr;
    const char *target = nullptr;
    bool any_user = false;
    int opt;
    while ((opt = getopt(argc, argv, "a:p:t:L:l:Uh")) != -1) {
        switch (opt) {
        case 'U': any_user = true; break;
        case 'a': address = optarg; break;
        case 'p': port = optarg; break;
        case 't': target = optarg; break;
        case 'L': log_name = optarg; break;
        case 'l': mode_text = optarg; break;
        default:
            fputs(usage_text, stderr);
            return opt == 'h' ? 0 : 2;
        }
    }
    if (optind != argc) {
        fputs(usage_text, stderr);
        return 2;
    }
    if (mode_text && parse_trace_mode(mode_text, &log_mode) != 0) {
        fprintf(stderr, "invalid TCF log mode '%s'\n", mode_text);
        return 2;
    }
    // As pid 1 or a subreaper, a process of its own reaps the orphans
    // (closer processes among them) that come to the host.
    service_host_reap_orphans();
    if (log_name)
        open_log_file(log_name);

    // Signals are taken by one thread only, so none is lost to another.
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A write past the file-size limit or into a pipe whose reader has gone
    // fails that one writer with EFBIG or EPIPE; the signal would end the
    // host and every client's session with it.  Blocked before any thread
    // starts, so every thread inherits it.
    sigset_t blocked = set;
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGXFSZ);
    int rc = pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_sigmask");
        return 1;
    }

    ini_events_queue();
    Protocol *proto = protocol_alloc();
    BroadcastGroup *bcg = broadcast_group_alloc();
    ini_streams_service(proto);
    ini_path_map_service(proto, bcg);
    ini_zarn_config_service(proto);
    register_common_EPs();

    char url[300];
    if (target) {
        snprintf(url, sizeof url, "TCP:%s", target);
        // The target is served nothing but the Locator: no peer check
        // vetted it, and its commands would queue behind a create that
        // waits for the target's answer, read only after them.
        Protocol *target_proto = protocol_alloc();
        proxy_target = channel_connect(url, target_proto, nullptr);
        if (!proxy_target) {
            fprintf(stderr, "cannot connect to %s: %s\n", url, strerror(errno));
            return 1;
        }
        protocol_release(target_proto);
        channel_lock(proxy_target);
        add_channel_open_listener(bind_proxy_target);
    }
    snprintf(url, sizeof url, "TCP:%s:%s", address, port);
    ChannelServer *server = channel_server(url, proto, bcg);
    if (!server) {
        fprintf(stderr, "cannot listen on %s: %s\n", url, strerror(errno));
        return 1;
    }
    if (any_user)
        channel_server_allow_other_users(server, 1);
    printf("%d\n", channel_server_port(server));
    fflush(stdout);

    pthread_t sig_thread;
    if ((rc = pthread_create(&sig_thread, nullptr, wait_signal, &set)) != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }
    run_event_loop();
    channel_server_close(server);
    // Channel and worker threads may still be running: leave without
    // running destructors under them.
    fflush(stdout);
    _exit(0);
}
