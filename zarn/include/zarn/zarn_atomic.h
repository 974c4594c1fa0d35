// Sequentially consistent operations on 32-bit words and pointers.  Each
// operation takes signed and unsigned words: overloads in C++, a _Generic
// selection in C.
#ifndef ZARN_ATOMIC_H
#define ZARN_ATOMIC_H

#include <stdint.h>

// The sequentially consistent exchange is a full barrier already; the
// explicit fence is kept for the ordering it documents, except under TSan,
// which does not model fences.
#if defined(__SANITIZE_THREAD__)
#define ZARN_ATOMIC_FENCE() ((void)0)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_ATOMIC_FENCE() ((void)0)
#endif
#endif
#ifndef ZARN_ATOMIC_FENCE
#define ZARN_ATOMIC_FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif

#ifdef __cplusplus

// Signed and unsigned words are both in use, so each operation exists for
// both; all but get return the value before.
#define ZARN_ATOMIC_OPS(T)                                                          \
    static inline T zarn_atomic_val_inc(volatile T *p)                              \
    { return __atomic_fetch_add(p, (T)1, __ATOMIC_SEQ_CST); }                       \
    static inline T zarn_atomic_val_add(volatile T *p, T n)                         \
    { return __atomic_fetch_add(p, n, __ATOMIC_SEQ_CST); }                          \
    static inline T zarn_atomic_val_dec(volatile T *p)                              \
    { return __atomic_fetch_sub(p, (T)1, __ATOMIC_SEQ_CST); }                       \
    static inline T zarn_atomic_val_sub(volatile T *p, T n)                         \
    { return __atomic_fetch_sub(p, n, __ATOMIC_SEQ_CST); }                          \
    static inline T zarn_atomic_get(volatile T *p)                                  \
    { return __atomic_fetch_add(p, (T)0, __ATOMIC_SEQ_CST); }                       \
    static inline T zarn_atomic_set(volatile T *p, T v)                             \
    {                                                                               \
        T old = __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);                        \
        ZARN_ATOMIC_FENCE();                                    \
        return old;                                                                 \
    }                                                                               \
    static inline int zarn_atomic_cas(volatile T *p, T expected, T desired)         \
    {                                                                               \
        return __atomic_compare_exchange_n(p, &expected, desired, 0,                \
                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);     \
    }

ZARN_ATOMIC_OPS(uint32_t)
ZARN_ATOMIC_OPS(int32_t)
#undef ZARN_ATOMIC_OPS

template <typename T> struct zarn_atomic_same {
    typedef T type;
};

// The word's type decides; the new value converts to it.
template <typename T>
static inline T *zarn_atomic_swap_ptr(T *volatile *p, typename zarn_atomic_same<T *>::type v)
{
    ZARN_ATOMIC_FENCE();
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

#else

// Signed and unsigned words are both in use, so each operation exists for
// both; all but get return the value before.
#define ZARN_ATOMIC_OPS(T, S)                                                       \
    static inline T zarn_atomic_val_inc_##S(volatile T *p)                          \
    { return __atomic_fetch_add(p, (T)1, __ATOMIC_SEQ_CST); }                       \
    static inline T zarn_atomic_val_add_##S(volatile T *p, T n)                     \
    { return __atomic_fetch_add(p, n, __ATOMIC_SEQ_CST); }                          \
    static inline T zarn_atomic_val_dec_##S(volatile T *p)                          \
    { return __atomic_fetch_sub(p, (T)1, __ATOMIC_SEQ_CST); }                       \
    static inline T zarn_atomic_val_sub_##S(volatile T *p, T n)                     \
    { return __atomic_fetch_sub(p, n, __ATOMIC_SEQ_CST); }                          \
    static inline T zarn_atomic_get_##S(volatile T *p)                              \
    { return __atomic_fetch_add(p, (T)0, __ATOMIC_SEQ_CST); }                       \
    static inline T zarn_atomic_set_##S(volatile T *p, T v)                         \
    {                                                                               \
        T old = __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);                        \
        ZARN_ATOMIC_FENCE();                                                        \
        return old;                                                                 \
    }                                                                               \
    static inline int zarn_atomic_cas_##S(volatile T *p, T expected, T desired)     \
    {                                                                               \
        return __atomic_compare_exchange_n(p, &expected, desired, 0,                \
                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);     \
    }

ZARN_ATOMIC_OPS(uint32_t, u32)
ZARN_ATOMIC_OPS(int32_t, i32)
#undef ZARN_ATOMIC_OPS

// The pointed-to word's type picks the operation, with or without volatile.
#define ZARN_ATOMIC_PICK(op, p)                                                     \
    _Generic((p), uint32_t *: op##_u32, volatile uint32_t *: op##_u32,             \
                  int32_t *: op##_i32, volatile int32_t *: op##_i32)
#define zarn_atomic_val_inc(p) ZARN_ATOMIC_PICK(zarn_atomic_val_inc, p)(p)
#define zarn_atomic_val_add(p, n) ZARN_ATOMIC_PICK(zarn_atomic_val_add, p)(p, n)
#define zarn_atomic_val_dec(p) ZARN_ATOMIC_PICK(zarn_atomic_val_dec, p)(p)
#define zarn_atomic_val_sub(p, n) ZARN_ATOMIC_PICK(zarn_atomic_val_sub, p)(p, n)
#define zarn_atomic_get(p) ZARN_ATOMIC_PICK(zarn_atomic_get, p)(p)
#define zarn_atomic_set(p, v) ZARN_ATOMIC_PICK(zarn_atomic_set, p)(p, v)
#define zarn_atomic_cas(p, e, d) ZARN_ATOMIC_PICK(zarn_atomic_cas, p)(p, e, d)

// The new value converts to the pointer word's type.
#define zarn_atomic_swap_ptr(p, v)                                                  \
    (ZARN_ATOMIC_FENCE(), __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST))

#endif

#endif
