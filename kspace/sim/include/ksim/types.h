/* Basic kernel types for the user-space stand-in. No libc headers: module
 * code sees only what a kernel build would give it. */
#ifndef KSIM_TYPES_H
#define KSIM_TYPES_H

#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 64-bit types are long long, not long, so a u64 prints with %llx, even where long is also 64
   bits wide. */
typedef unsigned char u8;
typedef signed char s8;
typedef unsigned short u16;
typedef signed short s16;
typedef unsigned int u32;
typedef signed int s32;
typedef unsigned long long u64;
typedef signed long long s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;
/* Plain aliases: the compiler won't catch a missing byte swap, so code that mixes these with u16
   or u32 must convert by hand. */
typedef u16 __le16;
typedef u32 __le32;
typedef u16 __be16;
typedef u32 __be32;

#ifndef __cplusplus
typedef _Bool bool;
#define true 1
#define false 0
#endif

/* Kernel and libc agree on these; guard so the runtime's C++ files, which
 * do include libc, see no conflict. */
#ifndef KSIM_RUNTIME
typedef __SIZE_TYPE__ size_t;
typedef long ssize_t;
typedef int pid_t;
typedef long off_t;
typedef long long loff_t;
typedef unsigned int mode_t;
typedef unsigned int dev_t;
typedef unsigned long uintptr_t;
typedef u8 uint8_t;
typedef u16 uint16_t;
typedef u32 uint32_t;
typedef u64 uint64_t;
typedef s8 int8_t;
typedef s16 int16_t;
typedef s32 int32_t;
typedef s64 int64_t;
#endif
typedef unsigned int gfp_t;
/* Types as a 32-bit process lays them out, with pointers and longs 4 bytes wide whatever the width
   of the kernel's own. */
typedef u32 compat_uptr_t;
typedef s32 compat_int_t;
typedef u32 compat_uint_t;
typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef u32 compat_size_t;

#define __user
#define __iomem
#ifndef KSIM_RUNTIME
#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit
#define __devexit_p(x) x
#define __read_mostly
#define __force
#define __must_check
#endif
#ifndef KSIM_RUNTIME
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __maybe_unused __attribute__((unused))
#endif
#define __printf(a, b) __attribute__((format(printf, a, b)))

/* The !! folds any nonzero value to 1 so that it can equal the expected value: a flag test
   yielding 0x80 becomes 1. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* Stops the compiler from moving or caching memory accesses across this point, but emits no CPU
   fence; use the mb() family for that. */
#define barrier() __asm__ __volatile__("" ::: "memory")
#ifndef KSIM_RUNTIME
#define mb() __sync_synchronize()
#define rmb() __sync_synchronize()
#define wmb() __sync_synchronize()
#endif
#define smp_mb() __sync_synchronize()
#define smp_rmb() __sync_synchronize()
#define smp_wmb() __sync_synchronize()
/* The volatile access stops the compiler from caching, repeating or dropping the load or store. It
   needs an lvalue and gives no ordering between CPUs. */
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#ifndef __cplusplus
/* ptr must point at that member inside a real object; nothing checks it, and a null ptr gives a
   non-null result when the member's offset isn't 0. */
#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - offsetof(type, member)))
#endif
/* Works on true arrays only; a pointer compiles too but yields pointer size divided by element
   size. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define BIT(n) (1UL << (n))
#ifndef KSIM_RUNTIME
/* The chosen argument is evaluated twice, so pass nothing with side effects. Mixed signedness
   misleads: min(-1, 1u) compares as unsigned and gives 1. */
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
/* Casting both sides first settles the signedness: min_t(int, -1, 1u) gives -1. */
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
#endif
#define BUILD_BUG_ON(c) _Static_assert(!(c), "BUILD_BUG_ON: " #c)

/* Error pointers occupy the top 4095 addresses: ERR_PTR(-12) is twelve below the wrap to zero and
   tests true, while null doesn't. */
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-4095)
static inline void *ERR_PTR(long e) { return (void *)e; }
static inline long PTR_ERR(const void *p) { return (long)p; }
static inline int IS_ERR(const void *p) { return IS_ERR_VALUE((unsigned long)p); }
/* When this is true for null, PTR_ERR gives 0, which reads as success, so the caller must pick its
   own errno for that case. */
static inline int IS_ERR_OR_NULL(const void *p) { return !p || IS_ERR(p); }

/* errno values as the kernel numbers them */
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define ERANGE 34
#define EDEADLK 35
#define ENOTTY 25
#define ESPIPE 29
#define EISDIR 21
#define EFBIG 27
#define ENOSYS 38
#define ENODATA 61
#define ETIME 62
#define EPROTO 71
#define EBADMSG 74
#define EOVERFLOW 75
#define EOPNOTSUPP 95
#define ENOTSUPP 524
#define ENOTCONN 107
#define ETIMEDOUT 110
#define EREMOTEIO 121
#define ERESTARTSYS 512
#define ENOIOCTLCMD 515

#ifdef __cplusplus
}
#endif
#endif
