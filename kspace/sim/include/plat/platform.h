/* Other platform facilities the modules call: watchdog hooks, interrupt
 * routing, the compat user stack, the hardware /proc directory and the
 * platform's I2C master. */
#ifndef PLAT_PLATFORM_H
#define PLAT_PLATFORM_H

#include <ksim/kapi.h>
#include <plat/plend.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int (*welk_wdt_test)(void);
    int (*welk_wdt_set)(void);
    int (*welk_wdt_clear)(void);
} welk_wdt_funcs_t;

int welk_reg_wdt_funcs(welk_wdt_funcs_t *funcs);
void welk_unreg_wdt_funcs(void);

#define VURM_ACPI_LEVEL_SENSITIVE 0
#define VURM_ACPI_EDGE_SENSITIVE 1
#define VURM_ACPI_ACTIVE_HIGH 0
#define VURM_ACPI_ACTIVE_LOW 1
/* Returns the interrupt number for the GSI, or a negative errno. */
int vurm_acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);

/* A block of len bytes just below the calling task's saved user stack
 * pointer. */
void __user *vurm_compat_alloc_user_space(unsigned long len);

/* The platform's hardware directory, /proc/obru/hw. */
extern struct proc_dir_entry *proc_obru_hw;

typedef struct {
    u32 num_intr;
    u32 bb;
    u32 noack;
    u32 timeout;
} i2c_stat_t;
extern i2c_stat_t i2c_stats;
extern u8 i2c_debug;
/* 0 or a non-negative count on success, a negative errno on failure
 * (-EREMOTEIO no acknowledge, -EBUSY bus busy, -ETIMEDOUT time-out). */
int i2c_read(int bus, u8 addr, u16 offset, u8 *buf, int len);
int i2c_write(int bus, u8 addr, u16 offset, const u8 *buf, int len);
int i2c_receive(int bus, u8 addr, u8 *buf, int len);

#ifdef __cplusplus
}
#endif
#endif
