/* The test host of libwopa: what a loading process provides, and the
 * recorders of the optional transport and syslog stubs. */
#ifndef WOPA_HOST_H
#define WOPA_HOST_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* time() of the host returns this when it is non-zero. */
extern time_t wopa_host_now;

struct wopa_stub_syslog_log {
    /* Control: fork (and reap) a child inside each call. */
    int fork_in_call;
    int forked;

    int calls;
    int pri;
    const char *fmt;
    char facility[32];
    int severity;
    char msg[1024];
    char bt[1024];
    char line[2048];
};

struct wopa_stub_syslog_log *wopa_stub_syslog(void);
void wopa_stub_syslog_reset(void);

struct wopa_stub_kbq_log {
    /* Controls: what bind returns (and stores in the record's second word
     * when word1 is non-zero), what send returns. */
    int bind_rc;
    uint32_t word1;
    int send_rc;

    int binds, sends, unbinds;
    int bind_type, bind_instance;
    uint32_t endpoint[6];
    char bind_name[32];
    int send_handle;
    uint32_t dest, msg_type, msg_code;
    char data[2048];
    uint32_t len;
    int reply_given;
    uint32_t reply_len, flags;
    int unbind_handle;
    uint32_t unbind_port;
};

struct wopa_stub_kbq_log *wopa_stub_kbq(void);
void wopa_stub_kbq_reset(void);

#ifdef __cplusplus
}
#endif

#endif
