// zarn-script: runs one script.  A signal thread and a TCF dispatch thread
// are started, the built-in processors registered, the script parsed into
// an instrument and run until an instance stops, a signal arrives or the
// -r time runs out; then everything is torn down in order.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include <zarn/zarn_base.h>
#include <zarn/zarn_builtin_eps.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_script.h>
#include <zarn/zarn_tcf_service.h>

#include "tcf.h"

namespace {

const char usage_text[] =
    "usage: zarn-script [-r <milliseconds>] [-p] [-t] [-L <tcf-log-filename>] [-l <tcf-log-mode>] "
    "<filename>\n"
    "  -l -- TCF log mode\n"
    "  -L -- TCF log file; specify \"-L-\" for stdout\n"
    "  -m <source>;<destination> -- add object path mapping\n"
    "  -r -- run for <time>\n"
    "  -p -- parse only\n"
    "  -t -- enable zarn trace\n";

pthread_mutex_t run_mutex;
pthread_cond_t run_cond;
int running = 1;
// Set by the signal thread, read by the main thread at shutdown.
std::atomic<int> caught;
int tcf_ready;
zarn_instrument *instrument;

struct pathmap_entry {
    pathmap_entry *next;
    char *destination;
    char *source;
};

void usage() { fputs(usage_text, stderr); }

void fatal(const char *msg, int status)
{
    fprintf(stderr, "%s: %s\n", msg, zarn_strerror(status));
    exit(1);
}

void name_thread(const char *name)
{
    if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0)
        perror("Error setting thread name");
}

// The broadcast follows the unlock, so that the woken waiter does not
// find the mutex still held and sleep on it once more.
void end_run()
{
    pthread_mutex_lock(&run_mutex);
    running = 0;
    pthread_mutex_unlock(&run_mutex);
    pthread_cond_broadcast(&run_cond);
}

// SIGINT and SIGTERM stay blocked here and are taken with sigwait, so a
// signal that arrives before the wait is not lost.
void *sigproc(void *)
{
    name_thread("zarn-script-sigproc");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Every other signal takes its usual course on this thread.
    int rc = pthread_sigmask(SIG_SETMASK, &set, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_sigmask");
        exit(1);
    }
    while (!caught.load()) {
        int sig = -1;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGINT || sig == SIGTERM) {
            caught.store(1);
            // Also while the script's instances are still opening.
            linux_trace_interrupt(1);
            zarn_fstream_reader_interrupt(1);
        }
    }
    end_run();
    return nullptr;
}

void *tcfevent(void *)
{
    name_thread("zarn-script-tcfevent");
    ini_events_queue();
    Protocol *proto = protocol_alloc();
    BroadcastGroup *bcg = broadcast_group_alloc();
    ini_path_map_service(proto, bcg);
    pthread_mutex_lock(&run_mutex);
    tcf_ready = 1;
    pthread_mutex_unlock(&run_mutex);
    pthread_cond_broadcast(&run_cond);
    run_event_loop();
    broadcast_group_free(bcg);
    protocol_release(proto);
    return nullptr;
}

void cancel_loop(void *) { cancel_event_loop(); }

void run_stopped(zarn_ep_inst *) { end_run(); }

// Set by any instance error: such a run ends with status 1.
int run_failed;

void inst_error(zarn_ep_inst *inst, int status)
{
    fprintf(stderr, "zarn session error: session=%s, ep=%s: %s\n",
            inst->instrument && inst->instrument->name ? inst->instrument->name : "",
            inst->spec ? inst->spec->name : "", zarn_strerror(status));
    __atomic_store_n(&run_failed, 1, __ATOMIC_SEQ_CST);
}

__attribute__((format(printf, 5, 0))) void parse_error(zarn_script_ctx *, void *, const char *file,
                                                       int line, const char *format, va_list ap)
{
    if (line > 0 && file && *file)
        fprintf(stderr, "%s:%d: ", file, line);
    else if (line <= 0 && file && *file)
        fprintf(stderr, "%s: ", file);
    vfprintf(stderr, format, ap);
    if (zarn_error_cur.code != 0) {
        fputs(": ", stderr);
        zarn_error_print(&zarn_error_cur, stderr, ": ");
        zarn_error_clear(&zarn_error_cur);
    }
    fputc('\n', stderr);
}

// A decimal number of milliseconds (a negative one counts as 0); false
// for a word that is not all one number or is out of range.
bool millis(const char *s, long *out)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || *end || errno == ERANGE)
        return false;
    *out = v < 0 ? 0 : v;
    return true;
}

timespec deadline_after(long ms)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    // One malloc arena for every thread: a thread's own arena costs a
    // 64 MiB map and its trim at the thread's first allocation, which is a
    // good part of a short run, and the threads here seldom allocate at once.
    mallopt(M_ARENA_MAX, 1);
    long run_ms = 0, delay_ms = 0;
    int parse_only = 0, trace = 0;
    pathmap_entry *maps = nullptr, **map_tail = &maps;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *w = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        switch (w[1]) {
        case 'r':
        case 'D':
            if (value && !millis(argv[++i], w[1] == 'r' ? &run_ms : &delay_ms)) {
                fprintf(stderr, "Bad number '%s' for switch '%s'\n", value, w);
                usage();
                return 1;
            }
            break;
        case 'p':
            parse_only = 1;
            break;
        case 't':
            trace = 1;
            break;
        case 'L':
            if (value)
                open_log_file(argv[++i]);
            break;
        case 'l':
            if (value)
                (void)parse_trace_mode(argv[++i], &log_mode);
            break;
        case 'm': {
            if (!value)
                break;
            const char *v = argv[++i];
            const char *semi = strrchr(v, ';');
            if (!*v || !semi) {
                fprintf(stderr, "Badly formatted pathmap \"%s\"\n", v);
                usage();
                return 1;
            }
            size_t n = strlen(v);
            auto *e = static_cast<pathmap_entry *>(malloc(sizeof(pathmap_entry) + n + 2));
            if (!e)
                exit(255);
            char *text = reinterpret_cast<char *>(e + 1);
            size_t sl = (size_t)(semi - v);
            memcpy(text, v, sl);
            text[sl] = 0;
            e->source = text;
            e->destination = text + sl + 1;
            strcpy(e->destination, semi + 1);
            e->next = nullptr;
            *map_tail = e;
            map_tail = &e->next;
            break;
        }
        default:
            fprintf(stderr, "Unknown switch '%s'\n", w);
            usage();
            return 1;
        }
    }
    if (i >= argc) {
        fputs("No input script specified\n", stderr);
        usage();
        return 1;
    }
    const char *path = argv[i];
    int sargc = argc - i - 1;
    char **sargv = argv + i + 1;
    FILE *script = fopen(path, "r");
    struct stat sb;
    if (script && fstat(fileno(script), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        // A folder opens, but every read of it fails.
        fclose(script);
        script = nullptr;
        errno = EISDIR;
    }
    if (!script) {
        fprintf(stderr, "cannot open '%s': %s\n", path, strerror(errno));
        return 1;
    }

    int rc;
    if ((rc = pthread_mutex_init(&run_mutex, nullptr)) != 0) {
        errno = rc;
        perror("pthread_mutex_init");
        return 1;
    }
    if ((rc = pthread_cond_init(&run_cond, nullptr)) != 0) {
        errno = rc;
        perror("pthread_cond_init");
        return 1;
    }
    sigset_t all;
    sigfillset(&all);
    if ((rc = pthread_sigmask(SIG_BLOCK, &all, nullptr)) != 0) {
        errno = rc;
        perror("pthread_sigmask");
        return 1;
    }
    pthread_t sig_thread, tcf_thread;
    if ((rc = pthread_create(&sig_thread, nullptr, sigproc, nullptr)) != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }
    if ((rc = zarn_lib_init()) != 0)
        fatal("zarn_lib_init() failed", rc);

    zarn_config_channel_up = nullptr;
    if ((rc = pthread_create(&tcf_thread, nullptr, tcfevent, nullptr)) != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }

    zarn_lock();
    // The runner's column of the built-in processors: a processor that
    // fails to register is not available to the script, unless the
    // program cannot go on without it.  The TCF thread sets itself up
    // meanwhile: registration needs none of it.
    const zarn_builtin_ep *row;
    for (uint32_t k = 0; (row = zarn_builtin_ep_at(ZARN_BUILTIN_SCRIPT, 0, k)); k++)
        if ((rc = row->register_fn()) != 0 && row->use[ZARN_BUILTIN_SCRIPT].fatal)
            fatal(row->use[ZARN_BUILTIN_SCRIPT].fatal, rc);

    // Path maps and the script's processors need the TCF thread ready.
    pthread_mutex_lock(&run_mutex);
    while (!tcf_ready)
        pthread_cond_wait(&run_cond, &run_mutex);
    pthread_mutex_unlock(&run_mutex);
    while (maps) {
        pathmap_entry *e = maps;
        maps = e->next;
        tcf_add_pathmap(e->source, e->destination);
        free(e);
    }

    rc = zarn_script_parse_from_file(zarn_stdlib_allocator, script, path, sargc, sargv,
                                     parse_error, (void *)path, &instrument);
    fclose(script);
    // A written TCF-shell script ends the program like a parse-only run.
    if (rc == ZARN_SCRIPT_TCFSH_WRITTEN)
        exit(0);
    if (rc != 0)
        exit(1);
    if (parse_only)
        exit(0);
    if (trace)
        zarn_trace = 1;
    instrument->stopped = run_stopped;
    instrument->error = inst_error;
    // A stop asked for while the script was read: a start now would only
    // begin every writer's file afresh, losing what it holds, for a run
    // that ends at once.
    if (caught.load())
        fputs("zarn-script: stopped before the session started\n", stderr);
    else if ((rc = zarn_instrument_start(instrument)) != 0)
        fatal("session start failed", rc);
    zarn_unlock();

    // -r counts from here, once every instance has started.
    pthread_mutex_lock(&run_mutex);
    if (run_ms == 0) {
        while (running)
            pthread_cond_wait(&run_cond, &run_mutex);
    } else {
        timespec dl = deadline_after(run_ms);
        while (running) {
            int w = pthread_cond_timedwait(&run_cond, &run_mutex, &dl);
            if (w == ETIMEDOUT)
                break;
            if (w != 0) {
                fprintf(stderr, "Error during delay: %s", strerror(w));
                break;
            }
        }
    }
    pthread_mutex_unlock(&run_mutex);

    // The signal thread ends while the instrument is deleted; it is joined
    // before the delay, so that the delay alone takes a signal.
    if (!caught.load())
        pthread_kill(sig_thread, SIGTERM);
    // The run is over, and more SIGINTs or SIGTERMs (a burst, or an
    // impatient user) must not kill the process before the writers are
    // flushed and closed: they stay blocked to the end, and the first one
    // has already been taken as the request to stop.  SIGPIPE stays
    // blocked too: a writer flushed into a pipe whose reader has gone
    // gets EPIPE and reports it, rather than the signal ending the program
    // before the other writers are flushed.  So does SIGXFSZ: a flush past
    // the file-size limit gets EFBIG.
    sigset_t rest = all;
    sigdelset(&rest, SIGINT);
    sigdelset(&rest, SIGTERM);
    sigdelset(&rest, SIGPIPE);
    sigdelset(&rest, SIGXFSZ);
    if ((rc = pthread_sigmask(SIG_UNBLOCK, &rest, nullptr)) != 0) {
        errno = rc;
        perror("pthread_sigmask");
        return 1;
    }

    zarn_lock();
    if ((rc = zarn_instrument_delete(instrument)) != 0)
        fatal("cannot delete session", rc);
    for (uint32_t k = 0; (row = zarn_builtin_ep_at(ZARN_BUILTIN_SCRIPT, 1, k)); k++)
        row->unregister_fn();
    zarn_unlock();

    pthread_join(sig_thread, nullptr);
    if (delay_ms > 0) {
        // Everything is flushed and closed by now: SIGINT or SIGTERM ends
        // the delay, and the program then ends as after a full one.
        timespec dl = deadline_after(delay_ms);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        for (;;) {
            timespec now, left;
            clock_gettime(CLOCK_REALTIME, &now);
            left.tv_sec = dl.tv_sec - now.tv_sec;
            left.tv_nsec = dl.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) {
                left.tv_sec--;
                left.tv_nsec += 1000000000L;
            }
            if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0))
                break;
            if (sigtimedwait(&stop, nullptr, &left) >= 0)
                break;
        }
    }
    post_event(cancel_loop, nullptr);
    pthread_join(tcf_thread, nullptr);
    // print's last lines may still be buffered: their failure shows only
    // here, and exit's own flush would drop it.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "zarn-script: cannot write to standard output: %s\n", strerror(errno));
        return 1;
    }
    return __atomic_load_n(&run_failed, __ATOMIC_SEQ_CST) ? 1 : 0;
}
