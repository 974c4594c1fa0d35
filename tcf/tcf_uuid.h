#ifndef TCF_UUID_H
#define TCF_UUID_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A fresh UUID in text form (36 characters and a NUL) into buf; size
// should be at least 37, the text is cut otherwise.
void create_uuid(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
