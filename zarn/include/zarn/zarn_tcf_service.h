/* The TCF service "Zarn": remote clients build, run and inspect
 * configurations in this process.  A host that runs the TCF event loop
 * calls ini_zarn_config_service once and register_common_EPs once.
 *
 * Any peer that reaches the host's channel can list every configuration and
 * act on those made over the service, and through processors read and write
 * files the host can: serve it only to trusted peers. */
#ifndef ZARN_TCF_SERVICE_H_PUBLIC
#define ZARN_TCF_SERVICE_H_PUBLIC

#ifdef __cplusplus
extern "C" {
#endif

struct Protocol;
struct Channel;

/* On the TCF dispatch thread, or before its loop runs. */
void ini_zarn_config_service(struct Protocol *protocol);
/* Registers the processors a remote client can use. */
void register_common_EPs(void);

/* While epCreate or epSettingSet runs the library call, the channel the
 * command came on and the channel to the target behind the proxy (NULL
 * without one); NULL otherwise.  Read with the global lock held. */
extern struct Channel *zarn_config_channel_up;
extern struct Channel *zarn_config_channel_down;

#ifdef __cplusplus
}
#endif

#endif
