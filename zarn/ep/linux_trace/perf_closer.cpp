// The closer process of perf_closer.h.
#include "perf_closer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int compare_fds(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

// What the closer keeps: the events, and the pipe it waits on.
struct kept {
    const int *fds;
    size_t n;
    int go;
};

bool holds_event(const kept &k, int fd)
{
    size_t lo = 0, hi = k.n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (k.fds[mid] == fd)
            return true;
        if (k.fds[mid] < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// Closes [lo, hi]; without close_range one descriptor at a time, up to the
// limit.
void close_span(unsigned lo, unsigned hi, unsigned limit)
{
    if (lo > hi)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, lo, hi, 0) == 0)
        return;
#endif
    for (unsigned fd = lo; fd <= hi && fd < limit; fd++)
        close((int)fd);
}

// Every descriptor but the kept ones.
void close_others(const kept &k, unsigned limit)
{
    unsigned from = 3;
    size_t i = 0;
    for (;;) {
        // The next kept descriptor from `from` on.
        unsigned next = ~0u;
        while (i < k.n && (unsigned)k.fds[i] < from)
            i++;
        if (i < k.n)
            next = (unsigned)k.fds[i];
        if (k.go >= 0 && (unsigned)k.go >= from && (unsigned)k.go < next)
            next = (unsigned)k.go;
        if (next == ~0u) {
            close_span(from, ~0u, limit);
            return;
        }
        if (next > from)
            close_span(from, next - 1, limit);
        from = next + 1;
    }
}

[[noreturn]] void closer_main(const kept &k, unsigned limit)
{
    // Nothing of the program's runs here: default actions, nothing blocked,
    // no terminal.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    prctl(PR_SET_NAME, "lt_closer", 0, 0, 0);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++) {
        if (fd == null || fd == k.go || holds_event(k, fd))
            continue;
        if (null >= 0)
            dup2(null, fd);
        else
            close(fd);
    }
    close_others(k, limit);
    // The caller's copies first: each close here is then the last.
    char c;
    while (read(k.go, &c, 1) < 0 && errno == EINTR) {
    }
    close(k.go);
    for (size_t i = 0; i < k.n; i++)
        close(k.fds[i]);
    _exit(0);
}

} // namespace

int perf_closer_start(int *fds, size_t n, int *release, pid_t *pid)
{
    qsort(fds, n, sizeof *fds, compare_fds);
    struct rlimit rl;
    unsigned limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 0x7fffffff ? (unsigned)rl.rlim_cur : 65536;
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(go, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        pid_t closer = fork();
        if (closer == 0)
            closer_main(kept{fds, n, go[0]}, limit);
        ssize_t w;
        do
            w = write(ready[1], &closer, sizeof closer);
        while (w < 0 && errno == EINTR);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    pid_t closer = -1;
    if (child > 0) {
        ssize_t r;
        do
            r = read(ready[0], &closer, sizeof closer);
        while (r < 0 && errno == EINTR);
        if (r != (ssize_t)sizeof closer)
            closer = -1;
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(ready[0]);
    if (closer <= 0) {
        close(go[1]);
        return -1;
    }
    *release = go[1];
    *pid = closer;
    return 0;
}
