/* libwopa: data-inconsistency reports with a back trace, rate-limited,
 * to the platform's message transport and syslog (or standard error). */
#ifndef WOPA_H
#define WOPA_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WOPA_EXPORT __attribute__((visibility("default")))

/* Syslog facility descriptor: 12 bytes on the 32-bit platform. */
typedef struct wopa_syslog_fac {
    const char *name;
    int32_t facility;
    uint8_t level[2];
    uint8_t pad[2];
} wopa_syslog_fac_t;

/* Syslog message descriptor: 16 bytes on the 32-bit platform. */
typedef struct wopa_syslog_msg {
    const char *name;
    const wopa_syslog_fac_t *facility;
    const char *format;
    int32_t severity;
} wopa_syslog_msg_t;

#define WOPA_BT_SIZE 512

/* One rate-limit entry, and the shape of a rate-limit result. */
typedef struct wopa_rl_entry {
    uint32_t count;
    char bt[WOPA_BT_SIZE];
    time_t first;
} wopa_rl_entry_t;

extern WOPA_EXPORT wopa_syslog_fac_t syslog_fac_LOG_LIBWOPA;
extern WOPA_EXPORT wopa_syslog_msg_t syslog_msg_WOPA_ERR;
extern WOPA_EXPORT pthread_mutex_t rl_mutex;

WOPA_EXPORT int data_inconsistency_error(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
WOPA_EXPORT int wopa_get_backtrace(char *buf, size_t size);
WOPA_EXPORT int wopa_bt2str_offset(void *const *frames, int count, char *buf, size_t size);
WOPA_EXPORT char *wopa_get_name_by_pid(pid_t pid, char *buf, size_t size);
WOPA_EXPORT void wopa_text_section(void **start, void **end);
WOPA_EXPORT int osc_rate_limit(const char *bt, wopa_rl_entry_t *result);
WOPA_EXPORT int wopa_kbq_send(const char *text);
WOPA_EXPORT int wopa_is_non_release_image(void);

/* Provided by the loading process.  The transport and syslog are optional;
 * the bounds-checked string functions are required. */
int kbq_bind(int type, int instance, uint32_t *endpoint, const char *name);
int kbq_send(int handle, uint32_t dest, uint32_t msg_type, uint32_t msg_code,
             const void *data, uint32_t len, void *reply, uint32_t reply_len,
             uint32_t flags);
int kbq_unbind(int handle, uint32_t port);
int obru_syslog(int pri, const char *fmt, ...);

int strncat_s(char *dest, size_t destsz, const char *src, size_t count);
size_t strnlen_s(const char *s, size_t maxsize);
int strncpy_s(char *dest, size_t destsz, const char *src, size_t count);
int memset_s(void *dest, size_t destsz, int ch, size_t count);

#ifdef __cplusplus
}
#endif

#endif
