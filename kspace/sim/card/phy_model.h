/* The cable-test side of the external PHYs behind the switch chip's two
 * SMI masters (switch_model.h), and the masters' busy/ready handshake.
 *
 * The model's choices, which tests may rely on and nothing else:
 * - A PHY with an id set answers it in registers 2 (bits 31-16) and 3
 *   (bits 15-0) on every page.
 * - Master handshake: with a latency of n, a command's read-valid bit 27
 *   (read) or the clearing of busy bit 28 (write) shows from the (n+1)-th
 *   read of the master register on; a negative n never shows it.
 * - Reset: register 0 bit 15 clears from the (n+1)-th read of register 0
 *   after the write with a reset latency of n (negative: never).
 * - A cable test starts on a write with bit 15 of page 0 register 26
 *   (fast ethernet: pair results in page 0 registers 26 and 27), page 0
 *   register 28 (gigabit: pair p in register 28 of page p) or page 5
 *   register 16 (pair p in page 5 register 16 + p). It clears register 0
 *   bit 11 (power-down) and finishes, bit 15 clear and the results in
 *   place, from the (n+1)-th read of its start register on with a test
 *   latency of n (negative: never). A reset ends a test under way
 *   without results.
 * - A pair result: bits 13-14 the kind (0 normal or mismatch, 1 short,
 *   2 open, 3 fail), bits 0-7 the reflection byte b; a normal pair reads
 *   0x00FF. A distance in metres becomes the smallest b the PHY's rule
 *   turns back into it: (b * 7861 - 188620) / 10000 rounded, or for tests
 *   started on page 5 (b * 8018 - 287510) / 10000.
 * - A test started while page 0 registers 29 and 30 hold 10 and 2 (the
 *   short-cable mode) reports a pair's near result where one is set.
 * - The first `fail_runs` tests of a PHY report every pair as fail.
 * Every cable is normal and every latency 0 after phy_model_clear, which
 * switch_model_setup calls.
 */
#ifndef KSIM_PHY_MODEL_H
#define KSIM_PHY_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <map>
extern "C" {
#endif

enum phy_model_kind { PHY_CABLE_NORMAL, PHY_CABLE_OPEN, PHY_CABLE_SHORT, PHY_CABLE_FAIL, PHY_CABLE_MISMATCH };

void phy_model_clear(void);
/* 0: the id registers are plain registers. */
void phy_model_id(unsigned master, unsigned phy, uint32_t id);
/* A pair's cable; near != 0 sets the short-cable mode's result. Refuses
 * (-1) a master above 1, a PHY above 31, a pair above 3 or an unknown kind. */
int phy_model_cable(unsigned master, unsigned phy, unsigned pair, int kind, unsigned metres, int near);
/* A pair's result register as given (bit 15 dropped). */
int phy_model_cable_raw(unsigned master, unsigned phy, unsigned pair, uint16_t value, int near);
void phy_model_master_latency(int reads);
void phy_model_reset_latency(int reads);
void phy_model_test_latency(int reads);
void phy_model_fail_runs(unsigned master, unsigned phy, int runs);
/* Cable tests started so far. */
unsigned phy_model_runs(unsigned master, unsigned phy);

/* The PHY's register writes (page 22 selections too) in order. */
struct phy_model_write {
    uint8_t page;
    uint8_t reg;
    uint16_t value;
};
unsigned phy_model_log_count(unsigned master, unsigned phy);
int phy_model_log_get(unsigned master, unsigned phy, unsigned i, struct phy_model_write *w);

/* "card switch phy <words>" of boardsim (phy_model_command.cpp). */
struct sim_model_reply;
int phy_model_command(const char *const *words, size_t n, struct sim_model_reply *r);
extern const char phy_model_help[];

#ifdef __cplusplus
}

/* Hooks of the switch model, called with its lock held: a PHY's registers
 * (page << 8 | reg) around its reads and writes, and the master register. */
void phy_model_on_read(unsigned master, unsigned phy, std::map<uint32_t, uint16_t> &regs, unsigned page, unsigned reg);
/* True when the write was taken here. */
bool phy_model_on_write(unsigned master, unsigned phy, std::map<uint32_t, uint16_t> &regs, unsigned page,
                        unsigned reg, uint16_t v);
void phy_model_master_command(unsigned master, uint32_t *reg);
void phy_model_master_poll(unsigned master, uint32_t *reg);
#endif
#endif
