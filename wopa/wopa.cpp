// libwopa: report path, back-trace text, process names, rate limit and
// transport send.  The platform functions come from the loading process.
#include "wopa.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The transport and syslog may be missing from the process: weak, so they
// resolve to NULL at load, and every call checks them first.
extern "C" {
int kbq_bind(int, int, uint32_t *, const char *) __attribute__((weak));
int kbq_send(int, uint32_t, uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t,
             uint32_t) __attribute__((weak));
int kbq_unbind(int, uint32_t) __attribute__((weak));
int obru_syslog(int, const char *, ...) __attribute__((weak));
}

#define WOPA_ERR_FORMAT \
    "<<%%%s-%d-WOPA_ERR>> DATACORRUPTION-DATAINCONSISTENCY: %s -Traceback= %s\n"

namespace {

constexpr size_t kMsgSize = 512;
constexpr size_t kNoteSize = 128;
constexpr size_t kTextSize = 1152;
constexpr int kFrames = 32;
constexpr int kDroppedFrames = 3;
constexpr int kSlots = 12;
constexpr double kWindowSeconds = 3600.0;

wopa_rl_entry_t rl_table[kSlots];
unsigned rl_next;

void *text_start;
void *text_end;
pthread_once_t text_once = PTHREAD_ONCE_INIT;

char fac_upper[32];

void init_text_range() { wopa_text_section(&text_start, &text_end); }

bool in_main_text(uintptr_t a) {
    return text_start && text_end && a >= reinterpret_cast<uintptr_t>(text_start) &&
           a < reinterpret_cast<uintptr_t>(text_end);
}

const char *base_name(const char *path) {
    if (!path)
        return "";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void mark_cut(char *buf, size_t size) {
    buf[size - 2] = '*';
    buf[size - 1] = '\0';
}

const char *upper_facility_name() {
    const char *name = syslog_fac_LOG_LIBWOPA.name;
    size_t i = 0;
    for (; name && name[i] && i < sizeof fac_upper - 1; i++)
        fac_upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
    fac_upper[i] = '\0';
    return fac_upper;
}

// A fork waits for the report in progress, so the child gets a free lock
// and a whole rate-limit table instead of a lock no thread of its own holds.
// A fork from inside a report (the process's syslog or transport) already
// holds it.
__thread bool in_report;
__thread bool fork_locked;

void fork_prepare() {
    if (!in_report) {
        pthread_mutex_lock(&rl_mutex);
        fork_locked = true;
    }
}

void fork_done() {
    if (fork_locked) {
        fork_locked = false;
        pthread_mutex_unlock(&rl_mutex);
    }
}

__attribute__((constructor)) void register_fork_handlers() {
    pthread_atfork(fork_prepare, fork_done, fork_done);
}

}  // namespace

static_assert(sizeof(void *) != 4 || sizeof(wopa_syslog_fac_t) == 12, "facility layout");
static_assert(sizeof(void *) != 4 || sizeof(wopa_syslog_msg_t) == 16, "message layout");

extern "C" {

wopa_syslog_fac_t syslog_fac_LOG_LIBWOPA = {"LIBWOPA", 7000, {3, 3}, {0, 0}};
wopa_syslog_msg_t syslog_msg_WOPA_ERR = {"WOPA_ERR", &syslog_fac_LOG_LIBWOPA, WOPA_ERR_FORMAT, 2};
pthread_mutex_t rl_mutex = PTHREAD_MUTEX_INITIALIZER;

char *wopa_get_name_by_pid(pid_t pid, char *buf, size_t size) {
    if (!buf || size == 0)
        return nullptr;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char stat[1024];
    size_t got = 0;
    while (got < sizeof stat - 1) {
        ssize_t n = read(fd, stat + got, sizeof stat - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    stat[got] = '\0';
    const char *open_br = strchr(stat, '(');
    const char *close_br = open_br ? strchr(open_br + 1, ')') : nullptr;
    if (!close_br)
        return nullptr;
    size_t len = static_cast<size_t>(close_br - open_br - 1);
    if (len > size - 1)
        len = size - 1;
    if (strncpy_s(buf, size, open_br + 1, len) != 0)
        return nullptr;
    buf[len] = '\0';
    return buf;
}

void wopa_text_section(void **start, void **end) {
    void *s = nullptr;
    void *e = nullptr;
    void *self = dlopen(nullptr, RTLD_NOW);
    if (self) {
        s = dlsym(self, "_start");
        e = dlsym(self, "data_start");
        dlclose(self);
    }
    // Half a range is no range: either symbol missing leaves both NULL.
    if (!s || !e)
        s = e = nullptr;
    if (start)
        *start = s;
    if (end)
        *end = e;
}

int wopa_bt2str_offset(void *const *frames, int count, char *buf, size_t size) {
    if (!buf || size <= 1)
        return 0;
    pthread_once(&text_once, init_text_range);

    // A process whose name cannot be read still reports, under its pid.
    if (!wopa_get_name_by_pid(getpid(), buf, size))
        snprintf(buf, size, "%d", static_cast<int>(getpid()));
    size_t pos = strnlen_s(buf, size);
    if (size - pos >= 2) {
        buf[pos++] = ' ';
        buf[pos] = '\0';
    }
    for (int i = 0; frames && i < count; i++) {
        Dl_info info;
        if (!dladdr(frames[i], &info))
            continue;
        if (pos + 1 >= size) {
            mark_cut(buf, size);
            return 1;
        }
        uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
        int n;
        if (in_main_text(a))
            n = snprintf(buf + pos, size - pos, "+%p ",
                         reinterpret_cast<void *>(a - reinterpret_cast<uintptr_t>(text_start)));
        else
            n = snprintf(buf + pos, size - pos, "%s+%p ", base_name(info.dli_fname),
                         reinterpret_cast<void *>(a - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        if (n < 0)
            break;
        pos += static_cast<size_t>(n);
        if (pos > size - 1)
            pos = size - 1;
    }
    if (pos + 1 >= size)
        mark_cut(buf, size);
    return 1;
}

__attribute__((noinline)) int wopa_get_backtrace(char *buf, size_t size) {
    if (!buf || size == 0)
        return 0;
    void *frames[kFrames];
    int n = backtrace(frames, kFrames);
    if (n <= 0)
        return 0;
    int skip = n < kDroppedFrames ? n : kDroppedFrames;
    int r = wopa_bt2str_offset(frames + skip, n - skip, buf, size);
    return r;
}

int osc_rate_limit(const char *bt, wopa_rl_entry_t *result) {
    if (!bt)
        bt = "";
    time_t now = time(nullptr);
    for (wopa_rl_entry_t &e : rl_table) {
        if (e.count == 0 || strncmp(e.bt, bt, WOPA_BT_SIZE) != 0)
            continue;
        e.count++;
        if (difftime(now, e.first) <= kWindowSeconds)
            return 0;
        if (result) {
            result->count = e.count;
            result->first = e.first;
        }
        e.count = 1;
        e.first = now;
        return 1;
    }
    wopa_rl_entry_t &slot = rl_table[rl_next];
    // Cleared first, so a shorter text leaves no tail of the old one.
    memset_s(&slot, sizeof slot, 0, sizeof slot);
    strncpy_s(slot.bt, sizeof slot.bt, bt, strnlen_s(bt, sizeof slot.bt - 1));
    slot.count = 1;
    slot.first = now;
    if (result) {
        result->count = 1;
        result->first = now;
    }
    rl_next = (rl_next + 1) % kSlots;
    return 1;
}

int wopa_kbq_send(const char *text) {
    if (!kbq_bind || !kbq_send || !kbq_unbind || !text)
        return 0;
    uint32_t endpoint[6] = {1, 0, 1024, 0, 0, 15};
    int handle = kbq_bind(4, -1, endpoint, "WOPA msg send");
    if (handle == -1)
        return 0;
    unsigned char reply[16] = {0};
    uint32_t len = static_cast<uint32_t>(strnlen_s(text, kTextSize) + 1);
    int rc = kbq_send(handle, 0xfe000000u, 0x402, 0x50401, text, len, reply, 0, 0);
    kbq_unbind(handle, endpoint[1] & 0xffffu);
    return rc != -1;
}

int wopa_is_non_release_image(void) { return 0; }

__attribute__((noinline)) int data_inconsistency_error(const char *fmt, ...) {
    char msg[kMsgSize];
    char bt[WOPA_BT_SIZE];
    char note[kNoteSize];
    memset_s(msg, sizeof msg, 0, sizeof msg);
    memset_s(bt, sizeof bt, 0, sizeof bt);
    memset_s(note, sizeof note, 0, sizeof note);
    if (!fmt)
        return -1;

    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;

    int r = wopa_get_backtrace(bt, sizeof bt);
    if (r != 1)
        return r;

    int err = pthread_mutex_trylock(&rl_mutex);
    if (err != 0)
        return err;
    in_report = true;

    wopa_rl_entry_t seen;
    seen.count = 0;
    seen.first = 0;
    if (osc_rate_limit(bt, &seen)) {
        if (seen.count > 1) {
            char when[64];
            if (!ctime_r(&seen.first, when))
                snprintf(when, sizeof when, "?\n");
            snprintf(note, sizeof note, "Occurrence Count %lu First occurred %s",
                     static_cast<unsigned long>(seen.count), when);
        }
        char text[kTextSize];
        if (snprintf(text, sizeof text, "%s %s -Traceback= %s", msg, note, bt) >= 0)
            wopa_kbq_send(text);

        // Bounded by the room left, so a long message is cut, never wiped.
        size_t room = sizeof msg - 1 - strnlen_s(msg, sizeof msg);
        strncat_s(msg, sizeof msg, note, room < kNoteSize ? room : kNoteSize);

        if (!obru_syslog)
            fprintf(stderr, "DATACORRUPTION-DATAINCONSISTENCY: %s -Traceback= %s\n", msg, bt);
        else if (syslog_fac_LOG_LIBWOPA.level[1] > 1)
            obru_syslog(2, WOPA_ERR_FORMAT, upper_facility_name(), 2, msg, bt);
    }
    in_report = false;
    return pthread_mutex_unlock(&rl_mutex);
}

}  // extern "C"
