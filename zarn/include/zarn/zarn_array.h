// Growable arrays: capacity doubles from 1 until it exceeds the index needed;
// a failed growth returns ZARN_ERR_NOMEM and leaves the array as it was.
#ifndef ZARN_ARRAY_H
#define ZARN_ARRAY_H

#include <stdint.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_array {
    void *buf;           // capacity * elem_size bytes, NULL while empty
    uint32_t count;      // elements in use
    uint32_t capacity;   // elements allocated
    uint32_t elem_size;  // bytes per element
    zarn_allocator *allocator;
} zarn_array;

typedef struct zarn_ptr_array {
    void **buf;          // capacity pointers; slots gained by growth are NULL
    uint32_t count;
    uint32_t capacity;
    zarn_allocator *allocator;
} zarn_ptr_array;

void zarn_array_init(zarn_array *array, zarn_allocator *allocator, uint32_t elem_size);
// Makes capacity strictly greater than n.  0 or ZARN_ERR_NOMEM.
zarn_status zarn_array_capacity_set(zarn_array *array, uint32_t n);
// Copies elem_size bytes from element into slot count.  0 or ZARN_ERR_NOMEM.
zarn_status zarn_array_append(zarn_array *array, const void *element);
// Frees buf; elem_size and allocator stay so the array can be reused.
void zarn_array_release(zarn_array *array);

void zarn_ptr_array_init(zarn_ptr_array *array, zarn_allocator *allocator);
zarn_status zarn_ptr_array_capacity_set(zarn_ptr_array *array, uint32_t n);
zarn_status zarn_ptr_array_append(zarn_ptr_array *array, void *pointer);
void zarn_ptr_array_release(zarn_ptr_array *array);

#ifdef __cplusplus
}
#endif

#endif
