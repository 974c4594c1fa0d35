// The allocator table through which every library object is allocated.
#ifndef ZARN_ALLOCATOR_H
#define ZARN_ALLOCATOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_allocator zarn_allocator;

// Each operation receives the table itself first.  realloc keeps the old
// block valid when it fails; a NULL ptr allocates.  free ignores NULL.
struct zarn_allocator {
    void *(*alloc)(zarn_allocator *self, size_t size);
    void *(*realloc)(zarn_allocator *self, void *ptr, size_t size);
    void (*free)(zarn_allocator *self, void *ptr);
};

// The process-wide table built on malloc, realloc and free.
extern zarn_allocator *const zarn_stdlib_allocator;

// Returns the process-wide table; never fails.
zarn_allocator *zarn_allocator_create(void);
// Does nothing: the process-wide table is never freed.
void zarn_allocator_delete(zarn_allocator *allocator);

#ifdef __cplusplus
}
#endif

#endif
