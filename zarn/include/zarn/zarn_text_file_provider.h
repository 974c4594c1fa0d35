/* text_file_provider: a source driven by a text command file of "type",
 * "event" and "delay" lines, read on its own worker thread. */
#ifndef ZARN_TEXT_FILE_PROVIDER_H
#define ZARN_TEXT_FILE_PROVIDER_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#ifdef __cplusplus
extern "C" {
#endif

/* No once-only flag: a second registration returns the registry's
 * ZARN_ERR_NS_EXISTS. */
int text_file_provider_register(void) __asm__("zarn_text_file_provider_register");
int text_file_provider_unregister(void) __asm__("zarn_text_file_provider_unregister");

#ifdef __cplusplus
}
#endif

#endif
