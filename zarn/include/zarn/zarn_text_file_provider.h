/* text_file_provider: a source driven by a text command file of "type",
 * "event" and "delay" lines, read on its own worker thread. */
#ifndef ZARN_TEXT_FILE_PROVIDER_H
#define ZARN_TEXT_FILE_PROVIDER_H

#ifdef __cplusplus
extern "C" {
#endif

/* No once-only flag: a second registration returns the registry's 5. */
int text_file_provider_register(void);
int text_file_provider_unregister(void);

#ifdef __cplusplus
}
#endif

#endif
