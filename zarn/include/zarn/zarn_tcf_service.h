/* The TCF service "Zarn": remote clients build, run and inspect
 * configurations in this process.  A host that runs the TCF event loop
 * calls ini_zarn_config_service once and register_common_EPs once.
 *
 * Any peer that reaches the host's channel can list every configuration and
 * act on those made over the service, and through processors read and write
 * files the host can: serve it only to trusted peers. */
#ifndef ZARN_TCF_SERVICE_H_PUBLIC
#define ZARN_TCF_SERVICE_H_PUBLIC

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#ifdef __cplusplus
extern "C" {
#endif

struct Protocol;
struct Channel;

/* On the TCF dispatch thread, or before its loop runs. */
void ini_zarn_config_service(struct Protocol *protocol) __asm__("zarn_ini_zarn_config_service");
/* Registers the processors a remote client can use. */
void register_common_EPs(void) __asm__("zarn_register_common_EPs");

/* While epCreate or epSettingSet runs the library call, the channel the
 * command came on and the channel to the target behind the proxy (NULL
 * without one); NULL otherwise.  Read with the global lock held. */
extern struct Channel *zarn_config_channel_up;
extern struct Channel *zarn_config_channel_down;

/* Runs fn(arg) on the TCF dispatch thread and returns after it has run
 * (at once when called there). */
void post_event_sync(void (*fn)(void *), void *arg) __asm__("zarn_tcf_post_event_sync");
/* The same for a caller holding the global lock, which is released while
 * waiting: fn takes the lock itself when it needs it. */
void zarn_post_event_sync(void (*fn)(void *), void *arg);
/* Adds the rule {"Source": source, "Destination": destination} to the
 * PathMap service. */
void tcf_add_pathmap(const char *source, const char *destination) __asm__("zarn_tcf_add_pathmap");

/* The processors "tcf_upload" (events to a virtual stream "Zarn event
 * stream" named by its result vs_id) and "tcf_download" (a remote stream
 * into a file).  With the lock held; 0 when registered already. */
int zarn_tcf_upload_register(void);
int zarn_tcf_download_register(void);
int zarn_tcf_download_unregister(void);

#ifdef __cplusplus
}
#endif

#endif
