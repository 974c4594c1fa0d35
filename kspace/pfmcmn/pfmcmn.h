/* The pfmcmn character device of mgrport: ioctl command words for
 * platform processes. Each request is matched by its whole command word
 * (number, type 'C', size and direction), so a word with a known number
 * but another size or direction is refused; the task-name request (203)
 * alone takes any size and direction. */
#ifndef PFMCMN_H
#define PFMCMN_H

#define PFMCMN_IOC_MAGIC 'C'
#define PFMCMN_DEV_NAME "pfmcmn"

/* 6 bytes of module information (service 385). */
#define PFMCMNIOC_GET_MOD_INFO 0x800643C0u
/* 1 byte: this card's slot number, counted from 0. */
#define PFMCMNIOC_GET_SLOT_NUM 0x800143C1u
/* 8 bytes of platform information (service 395). */
#define PFMCMNIOC_GET_PLAT_INFO 0x800843C2u
/* Runs the card-offline priority list; the argument is not used.
 * Needs CAP_SYS_ADMIN. */
#define PFMCMNIOC_CARD_OFFLINE 0x800443C3u
/* 128 bytes of ROM version (service 4). The word's size field says 4,
 * but 128 bytes are written: the caller's buffer must hold
 * PFMCMN_BIOS_VER_LEN bytes. */
#define PFMCMNIOC_GET_BIOS_VER 0x800443C4u
/* 1 byte: the slot of the active supervisor (service 390). */
#define PFMCMNIOC_GET_ACTIVE_SUP_SLOT 0x800143C5u
#define PFMCMNIOC_NR_198_INVAL 0x400443C6u   /* always -EINVAL */
#define PFMCMNIOC_NR_199_NOTSUPP 0x800843C7u /* always -EOPNOTSUPP */
/* Powers down all modules (service 735). The argument is passed on to
 * the service as a plain value, never read as a pointer here. Needs
 * CAP_SYS_ADMIN. */
#define PFMCMNIOC_PWR_DN_ALL_MODS 0x800443C8u
/* 4 bytes: the processor clock in kHz. A 32-bit process may use
 * PFMCMNIOC_GET_CPU_KHZ_32, the same request with size 4. */
#define PFMCMNIOC_GET_CPU_KHZ 0x800843C9u
#define PFMCMNIOC_GET_CPU_KHZ_32 0x800443C9u
#define PFMCMNIOC_NR_202_NOTSUPP 0x800443CAu /* always -EOPNOTSUPP */
/* The number of the task-name request: with the read direction the
 * first size bytes (at most 16) of the caller's task name are copied
 * out; with the write direction only, size bytes replace the start of
 * the name and its byte 15 becomes 0; with neither nothing happens. */
#define PFMCMNIOC_SET_TASK_COMM 203u
#define PFMCMNIOC_NR_204_NOSYS 0x400443CCu /* always -ENOSYS */
/* 4 bytes: 1 when this supervisor is the active one, else 0. */
#define PFMCMNIOC_IS_THIS_SUP_ACTIVE 0x800443CDu

#define PFMCMN_MOD_INFO_LEN 6
#define PFMCMN_PLAT_INFO_LEN 8
#define PFMCMN_BIOS_VER_LEN 128
#define PFMCMN_TASK_COMM_LEN 16

#endif
