// The three phases of zarn-cache-demo over buffers of n integers.
#ifndef ZARN_DEMOS_CACHE_OPS_H
#define ZARN_DEMOS_CACHE_OPS_H

#include <stddef.h>

enum { CACHE_WHOLE = 1, CACHE_STRIPES = 2 };

void initialize_source(int *src, size_t n);
void transform_source(int type, const int *src, int *mid, int *dst, size_t n);
void consume_destination(int *dst, size_t n);

#endif
