#include <zarn/zarn_array.h>

#include <stdint.h>
#include <string.h>

// The capacity that makes room for index n: doubles from the current one
// (from 1 when 0) until strictly greater than n.  0 when that overflows.
static uint64_t grown_capacity(uint32_t capacity, uint32_t n)
{
    uint64_t c = capacity ? capacity : 1;
    while (c <= n)
        c *= 2;
    return c > UINT32_MAX ? 0 : c;
}

// Grows buf to hold new capacity elements; 0 or 2 with everything unchanged.
static zarn_status grow(zarn_allocator *al, void **buf, uint32_t *capacity, uint32_t n,
                        size_t elem_size)
{
    if (*capacity > n)
        return 0;
    if (!al)
        return ZARN_ERR_NOMEM;
    uint64_t c = grown_capacity(*capacity, n);
    if (c == 0 || (elem_size && c > SIZE_MAX / elem_size))
        return ZARN_ERR_NOMEM;
    void *nb = al->realloc(al, *buf, (size_t)(c * elem_size));
    if (!nb)
        return ZARN_ERR_NOMEM;
    *buf = nb;
    *capacity = (uint32_t)c;
    return 0;
}

extern "C" void zarn_array_init(zarn_array *array, zarn_allocator *allocator, uint32_t elem_size)
{
    array->buf = NULL;
    array->count = 0;
    array->capacity = 0;
    array->elem_size = elem_size;
    array->allocator = allocator;
}

extern "C" zarn_status zarn_array_capacity_set(zarn_array *array, uint32_t n)
{
    return grow(array->allocator, &array->buf, &array->capacity, n, array->elem_size);
}

extern "C" zarn_status zarn_array_append(zarn_array *array, const void *element)
{
    if (array->count == UINT32_MAX)
        return ZARN_ERR_NOMEM;
    zarn_status st = zarn_array_capacity_set(array, array->count);
    if (st)
        return st;
    if (array->elem_size)
        memcpy((char *)array->buf + (size_t)array->count * array->elem_size, element,
               array->elem_size);
    array->count++;
    return 0;
}

extern "C" void zarn_array_release(zarn_array *array)
{
    if (array->allocator)
        array->allocator->free(array->allocator, array->buf);
    array->buf = NULL;
    array->count = 0;
    array->capacity = 0;
}

extern "C" void zarn_ptr_array_init(zarn_ptr_array *array, zarn_allocator *allocator)
{
    array->buf = NULL;
    array->count = 0;
    array->capacity = 0;
    array->allocator = allocator;
}

extern "C" zarn_status zarn_ptr_array_capacity_set(zarn_ptr_array *array, uint32_t n)
{
    uint32_t old = array->capacity;
    void *buf = array->buf;
    zarn_status st = grow(array->allocator, &buf, &array->capacity, n, sizeof(void *));
    if (st)
        return st;
    array->buf = (void **)buf;
    for (uint32_t i = old; i < array->capacity; i++)
        array->buf[i] = NULL;
    return 0;
}

extern "C" zarn_status zarn_ptr_array_append(zarn_ptr_array *array, void *pointer)
{
    if (array->count == UINT32_MAX)
        return ZARN_ERR_NOMEM;
    zarn_status st = zarn_ptr_array_capacity_set(array, array->count);
    if (st)
        return st;
    array->buf[array->count++] = pointer;
    return 0;
}

extern "C" void zarn_ptr_array_release(zarn_ptr_array *array)
{
    if (array->allocator)
        array->allocator->free(array->allocator, array->buf);
    array->buf = NULL;
    array->count = 0;
    array->capacity = 0;
}
