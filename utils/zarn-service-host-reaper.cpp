// The host's reaper: what a process that orphans come to (pid 1 of its
// namespace, or a child subreaper) must do, done by a process of its own
// so that the host's own children stay the host's to wait for.
#include "zarn-service-host-reaper.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Signals the reaper hands on to the host.
const int passed_on[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

bool adopts_orphans()
{
    int subreaper = 0;
    return getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper);
}

// Reaps every child that has ended; true once the host is among them.
bool reap(pid_t host, int *host_status)
{
    bool host_done = false;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return host_done;
        if (pid == host) {
            *host_status = status;
            host_done = true;
        }
    }
}

[[noreturn]] void end_as(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    int sig = WTERMSIG(status);
    // Pid 1 cannot be ended by its own signal: the shell's form instead.
    if (getpid() != 1) {
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }
    _exit(128 + sig);
}

[[noreturn]] void reaper_main(pid_t host)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    for (int sig : passed_on)
        sigaddset(&wanted, sig);
    int status = 0;
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&wanted, &info);
        if (sig < 0)
            continue;
        if (sig != SIGCHLD) {
            kill(host, sig);
            continue;
        }
        if (reap(host, &status))
            end_as(status);
    }
}

}  // namespace

void service_host_reap_orphans(void)
{
    if (!adopts_orphans())
        return;
    sigset_t all, old;
    sigfillset(&all);
    // Blocked before the fork, so that no signal or child's end is missed.
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t parent = getpid();
    pid_t host = fork();
    if (host < 0) {
        perror("zarn-service-host: fork of the host");
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    if (host > 0)
        reaper_main(host);
    // The host does not outlive its reaper.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent)
        _exit(1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
