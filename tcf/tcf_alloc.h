// Memory allocation of the TCF layer: these never return NULL; running out
// of memory ends the process.
#ifndef TCF_ALLOC_H
#define TCF_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *loc_alloc(size_t size);
void *loc_alloc_zero(size_t size);
void *loc_realloc(void *ptr, size_t size);
char *loc_strdup(const char *s);
char *loc_strndup(const char *s, size_t len);
void loc_free(const void *ptr);

#ifdef __cplusplus
}
#endif

#endif
