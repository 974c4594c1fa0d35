// zarn-cpu-hog-fork: one busy child process per CPU, each ramping its duty
// cycle from 0 to 100% in steps of 10% per 200 ms slot.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cpu_hog.h"

namespace {

bool cpu_time(struct timespec *ts) {
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, ts) != 0) {
        fprintf(stderr, "Error getting current time: %s\n", strerror(errno));
        return false;
    }
    return true;
}

[[noreturn]] void hog_child(pid_t parent) {
    // Ends with the parent: a parent killed alone must not leave its
    // children spinning.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = 0;
    if (sigaction(SIGTERM, &sa, nullptr) != 0) {
        perror("Failed to install SIGTERM handler");
        _exit(1);
    }
    // A SIGTERM held back since the fork is taken now, with its default.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    for (;;) {
        for (int s = 0; s <= 10; s++) {
            hog_period p = hog_split(static_cast<float>(s) / 10.0f);
            struct timespec now;
            if (cpu_time(&now)) {
                struct timespec deadline = now;
                deadline.tv_sec += static_cast<time_t>(p.busy_ns / kNsPerSec);
                deadline.tv_nsec += static_cast<long>(p.busy_ns % kNsPerSec);
                if (deadline.tv_nsec >= static_cast<long>(kNsPerSec)) {
                    deadline.tv_sec++;
                    deadline.tv_nsec -= static_cast<long>(kNsPerSec);
                }
                while (cpu_time(&now) && ts_to_ns(&now) < ts_to_ns(&deadline)) {
                }
            }
            hog_sleep(p.sleep, "Error nanosleep()ing");
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    long n;
    if (argc == 2) {
        n = strtol(argv[1], nullptr, 10);
    } else {
        n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n == -1) {
            perror("Couldn't determine number of CPUs");
            return 1;
        }
    }
    // calloc checks the count times the size; a negative count fails here.
    pid_t *pids = static_cast<pid_t *>(calloc(n == 0 ? 1 : static_cast<size_t>(n), sizeof(pid_t)));
    if (!pids) {
        perror("Unable to allocate process list");
        return 1;
    }
    // Held back in each child until it has reset SIGTERM: one started with
    // SIGTERM ignored would otherwise drop the stop of a failed fork, or of
    // its parent's death, and spin on.
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved);
    pid_t self = getpid();
    for (long i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("Failed to fork cpu-hogging child");
            for (long j = 0; j < i; j++)
                kill(pids[j], SIGTERM);
            for (long j = 0; j < i; j++)
                waitpid(pids[j], nullptr, 0);
            free(pids);
            return 1;
        }
        if (pid == 0)
            hog_child(self);
        pids[i] = pid;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    for (;;)
        pause();
}
