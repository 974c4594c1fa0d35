#include <zarn/zarn_allocator.h>

#include <stdlib.h>

static void *stdlib_alloc(zarn_allocator *, size_t size)
{
    return malloc(size);
}

// glibc's realloc(p, 0) frees p and returns NULL, which a caller would take
// for a failure that kept p valid; never ask for 0 bytes.
static void *stdlib_realloc(zarn_allocator *, void *ptr, size_t size)
{
    return realloc(ptr, size ? size : 1);
}

static void stdlib_free(zarn_allocator *, void *ptr)
{
    free(ptr);
}

static zarn_allocator stdlib_table = {stdlib_alloc, stdlib_realloc, stdlib_free};

extern "C" {
zarn_allocator *const zarn_stdlib_allocator = &stdlib_table;
}

extern "C" zarn_allocator *zarn_allocator_create(void)
{
    return &stdlib_table;
}

extern "C" void zarn_allocator_delete(zarn_allocator *)
{
}
