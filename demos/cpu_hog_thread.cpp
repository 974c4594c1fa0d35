// zarn-cpu-hog-thread: busy threads whose duty cycle follows a sawtooth
// set once a second by the control loop.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "cpu_hog.h"

namespace {

// One writer, many readers; a stale value only shifts one period.
std::atomic<float> g_load{0.0f};

void *hog_thread(void *arg) {
    std::atomic<float> *load = static_cast<std::atomic<float> *>(arg);
    for (;;) {
        hog_period p = hog_split(load->load(std::memory_order_relaxed));
        uint64_t deadline = now_ns() + p.busy_ns;
        while (now_ns() < deadline) {
        }
        hog_sleep(p.sleep, "nanosleep");
    }
    return nullptr;
}

void usage(const char *prog) {
    fprintf(stderr,
    "usage: %s [-n <seconds>] [-t <seconds>] [-N <nthreads>]\n"
    "\n"
    "This program will generate a known load pattern over all the online\n"
    "cores.  If the machine has only one core then the control loop and\n"
    "the busy loop will run on the same core.\n"
    "\n"
    "The known pattern looks like a sawtooth:\n"
    "\n"
    "  100     /|    /|    /|\n"
    "         / |   / |   / |\n"
    "        /  |  /  |  /  |  /\n"
    "       /   | /   | /   | /\n"
    "    0 /    |/    |/    |/\n"
    "\n"
    "The time it takes for the load to hit 100%% can be controlled\n"
    "with the -n option; the larger the value the longer it takes.\n"
    "\n"
    "OPTIONS\n"
    "  -n <seconds>  - number of seconds to reach 100%% usage (default 10)\n"
    "  -t <seconds>  - execution time (default is forever)\n"
    "  -N <nthreads> - the number of threads\n"
    "\n",
        prog);
    exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    long steps = 10, run_time = -1, nthreads = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "N:n:t:")) != -1) {
        switch (c) {
        case 'N':
            nthreads = strtol(optarg, nullptr, 10);
            break;
        case 'n':
            steps = strtol(optarg, nullptr, 10);
            break;
        case 't':
            run_time = strtol(optarg, nullptr, 10);
            break;
        default:
            usage(argv[0]);
        }
    }
    if (steps < 1) {
        fprintf(stderr, "%s: invalid number of steps; must be > 0\n", argv[0]);
        return 1;
    }
    long ncpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (ncpus < 1)
        ncpus = 1;
    if (nthreads == 0)
        nthreads = ncpus;

    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (long k = nthreads > 1 ? 1 : 0; k < nthreads; k++) {
        pthread_t t;
        int rc = pthread_create(&t, nullptr, hog_thread, &g_load);
        if (rc != 0) {
            errno = rc;
            perror("error: pthread_create");
            exit(1);
        }
        // New threads inherit this mask: each next one lands on the CPU
        // chosen after the previous creation.
        cpu_set_t set;
        CPU_ZERO(&set);
        long cpu = k % ncpus;
        if (cpu < CPU_SETSIZE)
            CPU_SET(static_cast<int>(cpu), &set);
        if (sched_setaffinity(tid, sizeof set, &set) != 0)
            fprintf(stderr, "%s: ignoring failure to set cpu affinity (%s)\n", argv[0],
                    strerror(errno));
    }

    long elapsed = 0;
    for (;;) {
        for (long i = 0; i <= steps; i++) {
            g_load.store(static_cast<float>(i) / static_cast<float>(steps),
                         std::memory_order_relaxed);
            sleep(1);
            if (run_time > 0 && ++elapsed >= run_time)
                exit(0);
        }
    }
}
