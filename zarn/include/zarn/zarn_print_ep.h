/* print: a pass-through sink that writes every event it receives to
 * standard output, one line per event. */
#ifndef ZARN_PRINT_EP_H
#define ZARN_PRINT_EP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers once; a repeated call returns 0. */
int zarn_print_configuration_register(void);
int zarn_print_configuration_unregister(void);

#ifdef __cplusplus
}
#endif

#endif
