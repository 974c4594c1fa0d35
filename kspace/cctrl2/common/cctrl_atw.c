/* The two-wire front end: the ATW face by board device type and the TW
 * face by two-wire target type, with retries, the retry-log limiter, the
 * bus statistics and the debug level.
 *
 * Failure counting: SPD-SPROM and PMBus read failures are not counted in
 * rd_ops_failed; every other failing path is. The counters are only a
 * diagnostic, and the split matches the card's other software. */
#include <linux/module.h>
#include <linux/semaphore.h>
#include <linux/jiffies.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <plat/platform.h>
#include <plat/srv.h>
#include "cctrl_priv.h"
#include "cctrl_bus.h"
#include "fatw_params.h"

/* Moves small register values between callers and the devices behind the card's I2C, PMBus, SPD,
   spine and MDIO buses. The exported ATW calls loop over attempts and hand each one to a worker
   that takes atw_lock, picks the bus by device type and releases the lock again. The TW calls meet
   in tw_rw, which checks type and range, then goes to MDIO without a lock, to the I2C master under
   atw_lock, or to twobus. cctrl_atw_init must run first, since it sets up the lock and the two log
   rings that limit the retry messages. */
unsigned char atw_debug = 1;
/* Initialised at load: two first callers must not race an init. */
struct semaphore atw_lock;
/* Bumped atomically because totals are counted before atw_lock is taken and some failures after it
   is released. The fields num_intr, bb, noack and timeout are only copied in from i2c_stats by
   sys_cctrl_i2c_get_stats, so between calls they hold old values. */
static atw_i2c_stat_t atw_i2c_stats;
/* One ring per face, so a burst of ATW failures can't use up the lines left for TW failures. */
struct cctrl_log_ring cctrl_atw_log_ring;
struct cctrl_log_ring cctrl_tw_log_ring;

/* Any nonzero flag means three attempts in total, not three after the first: 1 and 7 both give 3,
   and 0 gives 1. */
#define ATW_ATTEMPTS(flag) ((flag) ? 3 : 1)
#define ATW_COUNT(field) __atomic_add_fetch(&atw_i2c_stats.field, 1, __ATOMIC_SEQ_CST)

/* Prints only while the ring admits lines, so a dead device can't flood the log. The count that
   callers pass is the attempt index from 0, not a byte count: three failures log count 0, 1 and 2. */
static void cctrl_log_atw_retries(const char *fn, int type, unsigned int addr, int inst, int off,
                                  int count, int rc)
{
    if (cctrl_log_ring_ok(&cctrl_atw_log_ring))
        rekl_printk(CCTRL_REKL_ID, 0, "0x%lx ATW retries in %s(): type %d addr 0x%x inst %d off %d count %d rc %d",
                    jiffies, fn, type, addr, inst, off, count, rc);
}

/* Also reached from the MDIO path in timer context, so nothing in here may sleep. */
static void cctrl_log_tw_retries(const char *fn, int type, unsigned int addr, int inst, long off,
                                 int count, int rc)
{
    if (cctrl_log_ring_ok(&cctrl_tw_log_ring))
        rekl_printk(CCTRL_REKL_ID, 0, "0x%lx TW retries in %s(): type %d addr 0x%x inst %d off %ld count %d rc %d",
                    jiffies, fn, type, addr, inst, off, count, rc);
}

/* Asked by atw_rw and atw_rx. tw_rw doesn't ask and uses bus 0 for its board SPROM type too. */
int cctrl_get_control_number(int type)
{
    return type == ATW_BOARD_SPROM ? 1 : 0;
}

/* Types 1 to 16 whose bit in 0xf261, counted from type 1, is set. */
int cctrl_is_valid_i2c_interface(cctrl_tw_type_t type)
{
    /* Bits 0, 5, 6, 9 and 12 to 15 are set, which admits types 1, 6, 7, 10 and 13 to 16. Type 7
       shifts by 6 and finds a 1; type 2 shifts by 1 and finds a 0. The range test comes first
       because a shift by a negative or too large amount is undefined in C. */
    return type >= 1 && type <= 16 && ((0xf261u >> (type - 1)) & 1);
}

int cctrl_atw_select(void) { return 0; }
int cctrl_atw_deselect(void) { return 0; }
int cctrl_tw_select(void) { return 0; }
int cctrl_tw_deselect(void) { return 0; }

/* ---- ATW face ------------------------------------------------------------------------------ */

static int atw_rw(int write, atw_device_t type, unsigned char addr, unsigned short offset,
                  unsigned char *buf, unsigned int count)
{
    /* Each byte is its own bus transfer, so a failure midway still tells how far the call got: if
       the second of three bytes fails, i is 1 and the result is 1, while a failure on the first
       byte returns the master's negative code. Zero bytes touch no bus and return 0. Callers must
       compare the result with count, since a positive value can still be a failed call. */
    unsigned int i;
    int bus, rc = 0;

    if (write)
        ATW_COUNT(wr_ops_total);
    else
        ATW_COUNT(rd_ops_total);
    CCTRL_DBG(CCTRL_DBG_ATW, "type %d addr 0x%x offset %d, count %d", type, addr, offset, count);
    if (down_interruptible(&atw_lock))
        return -ERESTARTSYS;
    bus = cctrl_get_control_number(type);
    CCTRL_DBG(CCTRL_DBG_ATW, "control_num = %d", bus);
    for (i = 0; i < count; i++) {
        /* Cut to 16 bits, so a run that starts at 0xffff goes on at offset 0. */
        unsigned short at = (unsigned short)(offset + i);

        rc = write ? i2c_write(bus, addr, at, &buf[i], 1) : i2c_read(bus, addr, at, &buf[i], 1);
        if (rc < 0) {
            if (write) {
                ATW_COUNT(wr_ops_failed);
                CCTRL_ERR(CCTRL_DBG_ATW, "I2C WRITE FAIL: type %d addr 0x%x offset %d count %d rc %d",
                          type, addr, offset, count, rc);
            } else {
                ATW_COUNT(rd_ops_failed);
                CCTRL_ERR(CCTRL_DBG_ATW, "I2C READ FAIL: type %d addr 0x%x offset %d count %d rc %d",
                          type, addr, offset, count, rc);
            }
            break;
        }
        rc = 0;
    }
    CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d, trfr %d, rc %d data 0x%x", addr, count, i, rc,
              count ? buf[0] : 0);
    up(&atw_lock);
    return i ? (int)i : rc;
}

static int atw_read(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                    unsigned char *buf, unsigned int count)
{
    /* The helpers return 0 on success, which the last line turns into count, the value that
       atw_sized tests for. Dispatch happens under atw_lock, so each case has to break and not
       return, or the semaphore would stay taken. */
    int rc;

    ATW_COUNT(rd_ops_total);
    CCTRL_DBG(CCTRL_DBG_ATW, "type %d inst %d addr 0x%x offset %d count %d", type, inst, addr,
              offset, count);
    /* Word reads of an odd count would leave a byte unset. */
    if (type == ATW_SPD_SENSOR && (count & 1))
        return -EINVAL;
    if (down_interruptible(&atw_lock))
        return -ERESTARTSYS;
    switch (type) {
    case ATW_SPD_SPROM:
        rc = spd_read8(addr, offset, buf, count);
        break;
    case ATW_SENSOR_SPINE:
    case ATW_SPINE_2_BYTES:
    case ATW_SPINE_3_BYTES:
    case ATW_SPINE_4_BYTES:
        rc = atw_spine_read(type, inst, addr, offset, buf, count);
        if (rc)
            ATW_COUNT(rd_ops_failed);
        break;
    case ATW_SPD_SENSOR:
        /* The length is in words: a 2-byte request asks for one. The odd-count test above keeps
           this division exact. */
        rc = spd_read16(addr, offset, buf, count / 2);
        if (rc) {
            CCTRL_ERR(CCTRL_DBG_ATW, "type %d inst %d addr 0x%x offset %d count %dData:%d error: %d",
                      type, inst, addr, offset, count, buf[0], rc);
            ATW_COUNT(rd_ops_failed);
        }
        break;
    default:
        /* Types not named above go to PMBus, which can still turn them down: ATW_PS_SPROM comes
           back as -EINVAL without a transfer. */
        rc = cctrl_pmb_direct_read(type, addr, offset, buf, count);
        break;
    }
    up(&atw_lock);
    return rc ? rc : (int)count;
}

static int atw_write(atw_device_t type, unsigned int inst, unsigned char addr,
                     unsigned short offset, unsigned char *buf, unsigned int count)
{
    /* The dispatch is narrower than in atw_read: only ATW_SENSOR_SPINE reaches the spine writer,
       and types such as ATW_SPINE_2_BYTES go on to the PMBus call. Helper failures are counted
       once, after the branches. */
    int rc;

    ATW_COUNT(wr_ops_total);
    CCTRL_DBG(CCTRL_DBG_ATW, "type %d inst %d addr 0x%x offset %d count %d", type, inst, addr,
              offset, count);
    /* Refused before the lock is taken, so a plain return leaves nothing to release. Halving the
       count would drop the last byte of a 3-byte write. */
    if (type == ATW_SPD_SENSOR && (count & 1))
        return -EINVAL;
    if (down_interruptible(&atw_lock))
        return -ERESTARTSYS;
    if (type == ATW_SENSOR_SPINE) {
        rc = atw_spine_write(type, inst, addr, offset, buf, count);
        CCTRL_DBG(CCTRL_DBG_ATW, "rc = %d", rc);
    } else if (type == ATW_SPD_SENSOR) {
        rc = spd_write16(addr, offset, buf, count / 2);
        if (rc)
            CCTRL_ERR(CCTRL_DBG_ATW, "type %d inst %d addr 0x%x offset %d count %dData:%d error: %d",
                      type, inst, addr, offset, count, buf[0], rc);
    } else {
        rc = cctrl_pmb_direct_write(type, addr, offset, buf, count);
    }
    if (rc)
        ATW_COUNT(wr_ops_failed);
    up(&atw_lock);
    return rc ? rc : (int)count;
}

static int cctrl_atw_repeat_write(atw_device_t type, unsigned int group, unsigned int num_dev,
                                  const unsigned char *addrs, unsigned short offset,
                                  unsigned char *buf, unsigned int count)
{
    /* Sends the same bytes to a group of one to four addresses. The lock is held for the whole
       group, so no other transfer under atw_lock falls between its devices. */
    int rc;

    ATW_COUNT(wr_ops_total);
    CCTRL_DBG(CCTRL_DBG_ATW, "type %d num_dev %d offset %d count %d", type, num_dev, offset, count);
    /* No devices would put -1 into the master's device count. */
    if (num_dev > 4 || num_dev == 0) {
        CCTRL_ERR(CCTRL_DBG_ATW, "Unsupported # of devices (%d)", num_dev);
        return -EINVAL;
    }
    if (down_interruptible(&atw_lock))
        return -ERESTARTSYS;
    rc = cctrl_pmb_direct_repeat_write(type, group, num_dev, addrs, offset, buf, count);
    up(&atw_lock);
    return rc ? rc : (int)count;
}

static int atw_rx(atw_device_t type, unsigned char addr, unsigned char *buf, unsigned int count)
{
    /* No offset is sent, and the whole count goes to the master as one request. There is no
       partial result as in atw_rw: any non-negative code is reported as count. */
    int bus, rc;

    ATW_COUNT(rd_ops_total);
    CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d", addr, count);
    if (down_interruptible(&atw_lock))
        return -ERESTARTSYS;
    CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d", addr, count);
    bus = cctrl_get_control_number(type);
    rc = i2c_receive(bus, addr, buf, (int)count);
    CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d, cont_num %d rc %d", addr, count, bus, rc);
    up(&atw_lock);
    if (rc < 0) {
        ATW_COUNT(rd_ops_failed);
        return rc;
    }
    return (int)count;
}

int sys_atw_read(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                 unsigned char *buf, unsigned int count, unsigned char retry_flag)
{
    /* Success is the byte count here, not 0 as in the sized calls. A short transfer is a failed
       attempt, and the next one starts over at offset, not where the last one stopped; after the
       last attempt the short count itself is returned. inst is only logged. */
    int n, rc = 0;

    for (n = 0; n < ATW_ATTEMPTS(retry_flag); n++) {
        rc = atw_rw(0, type, addr, offset, buf, count);
        if (rc == (int)count)
            return rc;
        cctrl_log_atw_retries(__func__, type, addr, inst, offset, n, rc);
    }
    return rc;
}
EXPORT_SYMBOL(sys_atw_read);

int sys_atw_write(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                  unsigned char *buf, unsigned int count, unsigned char retry_flag)
{
    /* A retry sends every byte again from the first, including those that already arrived, which
       matters for registers that act on each write. */
    int n, rc = 0;

    for (n = 0; n < ATW_ATTEMPTS(retry_flag); n++) {
        rc = atw_rw(1, type, addr, offset, buf, count);
        if (rc == (int)count)
            return rc;
        cctrl_log_atw_retries(__func__, type, addr, inst, offset, n, rc);
    }
    return rc;
}
EXPORT_SYMBOL(sys_atw_write);

/* One sized transfer of n bytes with the call's attempts; 0 when the
 * transfer moved exactly n. */
static int atw_sized(const char *fn, int write, atw_device_t type, unsigned int inst,
                     unsigned char addr, unsigned short offset, unsigned char *b, unsigned int n,
                     unsigned char retry_flag)
{
    /* Each attempt takes and releases atw_lock anew, so other transfers can run in between. Errors
       are not sorted by kind: with the retry flag set, an odd count refused for ATW_SPD_SENSOR is
       tried three times as well. fn is the exported caller's name, so the log shows the entry
       point and not this helper. */
    int i, rc = 0;

    for (i = 0; i < ATW_ATTEMPTS(retry_flag); i++) {
        rc = write ? atw_write(type, inst, addr, offset, b, n) : atw_read(type, inst, addr, offset, b, n);
        if (rc == (int)n)
            return 0;
        cctrl_log_atw_retries(fn, type, addr, inst, offset, i, rc);
    }
    return rc;
}

int sys_atw_read_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                       unsigned short offset, unsigned char *val, unsigned char retry_flag)
{
    /* The byte lands in a local first and *val is written only on success, so a failed call leaves
       the caller's variable as it was. The other typed reads keep this rule. */
    unsigned char b[1] = {0};
    int rc = atw_sized(__func__, 0, type, inst, addr, offset, b, 1, retry_flag);

    if (!rc)
        *val = b[0];
    return rc;
}
EXPORT_SYMBOL(sys_atw_read_uint8);

int sys_atw_read_uint16(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned short *val, unsigned char retry_flag)
{
    unsigned char b[2] = {0};
    int rc = atw_sized(__func__, 0, type, inst, addr, offset, b, 2, retry_flag);

    /* Low byte first: 0x34, 0x12 give 0x1234. The 24-bit and 32-bit reads take the high byte
       first, so the decoders can't be merged. */
    if (!rc)
        *val = (unsigned short)(b[0] | b[1] << 8);
    return rc;
}
EXPORT_SYMBOL(sys_atw_read_uint16);

int sys_atw_read_uint24(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned int *val, unsigned char retry_flag)
{
    unsigned char b[3] = {0};
    int rc = atw_sized(__func__, 0, type, inst, addr, offset, b, 3, retry_flag);

    /* High byte first: 0x12, 0x34, 0x56 give 0x123456. */
    if (!rc)
        *val = cctrl_be_get(b, 3);
    return rc;
}
EXPORT_SYMBOL(sys_atw_read_uint24);

int sys_atw_read_uint32(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned int *val, unsigned char retry_flag)
{
    unsigned char b[4] = {0};
    int rc = atw_sized(__func__, 0, type, inst, addr, offset, b, 4, retry_flag);

    if (!rc)
        *val = cctrl_be_get(b, 4);
    return rc;
}
EXPORT_SYMBOL(sys_atw_read_uint32);

int sys_atw_write_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned short offset, unsigned char val, unsigned char retry_flag)
{
    unsigned char b[1] = {val};

    return atw_sized(__func__, 1, type, inst, addr, offset, b, 1, retry_flag);
}
EXPORT_SYMBOL(sys_atw_write_uint8);

int sys_atw_write_uint16(atw_device_t type, unsigned int inst, unsigned char addr,
                         unsigned short offset, unsigned short val, unsigned char retry_flag)
{
    /* Matches the order of sys_atw_read_uint16: 0x1234 goes out as 0x34, 0x12. */
    unsigned char b[2] = {(unsigned char)val, (unsigned char)(val >> 8)};

    return atw_sized(__func__, 1, type, inst, addr, offset, b, 2, retry_flag);
}
EXPORT_SYMBOL(sys_atw_write_uint16);

int sys_atw_write_uint24(atw_device_t type, unsigned int inst, unsigned char addr,
                         unsigned short offset, unsigned int val, unsigned char retry_flag)
{
    unsigned char b[3];

    /* Three bytes carry the low 24 bits: 0xabcdef goes out as 0xab, 0xcd, 0xef. */
    cctrl_be_put(b, 3, val);
    return atw_sized(__func__, 1, type, inst, addr, offset, b, 3, retry_flag);
}
EXPORT_SYMBOL(sys_atw_write_uint24);

int sys_atw_write_uint32(atw_device_t type, unsigned int inst, unsigned char addr,
                         unsigned short offset, unsigned int val, unsigned char retry_flag)
{
    unsigned char b[4];

    cctrl_be_put(b, 4, val);
    return atw_sized(__func__, 1, type, inst, addr, offset, b, 4, retry_flag);
}
EXPORT_SYMBOL(sys_atw_write_uint32);

/* The retry log names the device count as "inst" and the first device
 * as "addr". */
static int atw_repeat(const char *fn, atw_device_t type, unsigned int group, unsigned int num_dev,
                      const unsigned char *addrs, unsigned short offset, unsigned int val,
                      unsigned int n, unsigned char retry_flag)
{
    /* Room for four bytes, so n must stay within 1 to 4; the exported calls pass exactly these
       widths. */
    unsigned char b[4];
    int i, rc = 0;

    /* High byte first for each width, the 16-bit one included: 0x1234 is sent as 0x12, 0x34,
       whereas sys_atw_write_uint16 sends 0x34 first. */
    cctrl_be_put(b, n, val);
    for (i = 0; i < ATW_ATTEMPTS(retry_flag); i++) {
        rc = cctrl_atw_repeat_write(type, group, num_dev, addrs, offset, b, n);
        if (rc == (int)n)
            return 0;
        /* The null test lets a call without an address list still be logged, with address 0. */
        cctrl_log_atw_retries(fn, type, addrs ? addrs[0] : 0, num_dev, offset, i, rc);
    }
    return rc;
}

int sys_atw_repeat_write_uint8(atw_device_t type, unsigned int group, unsigned int num_dev,
                               const unsigned char *addrs, unsigned short offset,
                               unsigned char val, unsigned char retry_flag)
{
    return atw_repeat(__func__, type, group, num_dev, addrs, offset, val, 1, retry_flag);
}
EXPORT_SYMBOL(sys_atw_repeat_write_uint8);

int sys_atw_repeat_write_uint16(atw_device_t type, unsigned int group, unsigned int num_dev,
                                const unsigned char *addrs, unsigned short offset,
                                unsigned short val, unsigned char retry_flag)
{
    return atw_repeat(__func__, type, group, num_dev, addrs, offset, val, 2, retry_flag);
}
EXPORT_SYMBOL(sys_atw_repeat_write_uint16);

int sys_atw_repeat_write_uint24(atw_device_t type, unsigned int group, unsigned int num_dev,
                                const unsigned char *addrs, unsigned short offset,
                                unsigned int val, unsigned char retry_flag)
{
    return atw_repeat(__func__, type, group, num_dev, addrs, offset, val, 3, retry_flag);
}
EXPORT_SYMBOL(sys_atw_repeat_write_uint24);

int sys_atw_repeat_write_uint32(atw_device_t type, unsigned int group, unsigned int num_dev,
                                const unsigned char *addrs, unsigned short offset,
                                unsigned int val, unsigned char retry_flag)
{
    return atw_repeat(__func__, type, group, num_dev, addrs, offset, val, 4, retry_flag);
}
EXPORT_SYMBOL(sys_atw_repeat_write_uint32);

static int atw_rx_sized(const char *fn, atw_device_t type, unsigned int inst, unsigned char addr,
                        unsigned char *b, unsigned int n, unsigned char retry_flag)
{
    /* Same loop as atw_sized, for transfers that have no offset; the 0 in the log line only fills
       that place. */
    int i, rc = 0;

    for (i = 0; i < ATW_ATTEMPTS(retry_flag); i++) {
        rc = atw_rx(type, addr, b, n);
        if (rc == (int)n)
            return 0;
        cctrl_log_atw_retries(fn, type, addr, inst, 0, i, rc);
    }
    return rc;
}

int sys_atw_rx_uint8(atw_device_t type, unsigned int inst, unsigned char addr,
                     unsigned char *val, unsigned char retry_flag)
{
    unsigned char b[1] = {0};
    int rc = atw_rx_sized(__func__, type, inst, addr, b, 1, retry_flag);

    if (!rc)
        *val = b[0];
    return rc;
}
EXPORT_SYMBOL(sys_atw_rx_uint8);

int sys_atw_rx_uint16(atw_device_t type, unsigned int inst, unsigned char addr,
                      unsigned short *val, unsigned char retry_flag)
{
    unsigned char b[2] = {0};
    int rc = atw_rx_sized(__func__, type, inst, addr, b, 2, retry_flag);

    /* High byte first, the reverse of sys_atw_read_uint16: received bytes 0x12, 0x34 give 0x1234. */
    if (!rc)
        *val = (unsigned short)cctrl_be_get(b, 2);
    return rc;
}
EXPORT_SYMBOL(sys_atw_rx_uint16);

int sys_atw_rx_uint32(atw_device_t type, unsigned int inst, unsigned char addr,
                      unsigned int *val, unsigned char retry_flag)
{
    unsigned char b[4] = {0};
    int rc = atw_rx_sized(__func__, type, inst, addr, b, 4, retry_flag);

    if (!rc)
        *val = cctrl_be_get(b, 4);
    return rc;
}
EXPORT_SYMBOL(sys_atw_rx_uint32);

int sys_cctrl_i2c_get_stats(atw_i2c_stat_t *out)
{
    /* Fetches the I2C master's own bus counters first, so one copy gives the caller both sets. No
       lock is held, so transfers running meanwhile can move the counts. */
    atw_i2c_stats.num_intr = i2c_stats.num_intr;
    atw_i2c_stats.bb = i2c_stats.bb;
    atw_i2c_stats.noack = i2c_stats.noack;
    atw_i2c_stats.timeout = i2c_stats.timeout;
    memcpy(out, &atw_i2c_stats, sizeof(*out));
    return 0;
}
EXPORT_SYMBOL(sys_cctrl_i2c_get_stats);

int sys_cctrl_i2c_dbg_lvl_set(unsigned char lvl)
{
    /* The I2C master keeps a level of its own, so both are set; the copy in the statistics is what
       sys_cctrl_i2c_get_stats reports. */
    atw_debug = lvl;
    i2c_debug = lvl;
    atw_i2c_stats.current_dbg_lvl = lvl;
    return 0;
}
EXPORT_SYMBOL(sys_cctrl_i2c_dbg_lvl_set);

int sys_cctrl_i2c_clear_stats(void)
{
    /* The level shares the block with the counters and is carried over the memset, or a clear
       would also report level 0. */
    unsigned char lvl = atw_i2c_stats.current_dbg_lvl;

    memset(&atw_i2c_stats, 0, sizeof(atw_i2c_stats));
    atw_i2c_stats.current_dbg_lvl = lvl;
    /* Without this the next sys_cctrl_i2c_get_stats would copy the old bus counts back in. */
    memset(&i2c_stats, 0, sizeof(i2c_stats));
    return 0;
}
EXPORT_SYMBOL(sys_cctrl_i2c_clear_stats);

/* ---- TW face ------------------------------------------------------------------------------- */

static int tw_is_mdio(cctrl_tw_type_t type, cctrl_tw_inst_t inst)
{
    /* A higher instance isn't refused here but falls through to the later tests in tw_rw; for
       CCTRL_TW_TYPE_MDIO_SWITCH, type 24, that ends in -EINVAL from tw_fallback. */
    return (type == CCTRL_TW_TYPE_MDIO_SERDES || type == CCTRL_TW_TYPE_MDIO_PHY ||
            type == CCTRL_TW_TYPE_MDIO_SWITCH) && inst < 2;
}

static int tw_bounds_ok(const char *pfx, cctrl_tw_type_t type, cctrl_tw_offset_t offset,
                        size_t count)
{
    /* Offset plus count may equal the limit: with 256, offset 250 and count 6 pass and count 7
       fails. Count is compared first so that limit - count can't drop below zero. */
    unsigned long long limit =
        (type == CCTRL_TW_TYPE_XGMDIO_PHY || type == CCTRL_TW_TYPE_XGMDIO_X2) ? 0x10000 : 256;

    /* Compared without a sum, which could wrap past the limit. */
    if (count > limit || offset > limit - count) {
        CCTRL_ERR(CCTRL_DBG_ATW, "%sInvalid offset + count (%ld) type %d", pfx,
                  (long)(offset + count), type);
        return 0;
    }
    return 1;
}

/* Per byte through twobus; only the power-management target has a
 * channel there. The offset is the same for every byte. */
static int tw_fallback(int write, cctrl_tw_type_t type, cctrl_tw_addr_t addr,
                       cctrl_tw_inst_t inst, cctrl_tw_offset_t offset, p_cctrl_tw_data_t data,
                       size_t count)
{
    /* Stops at the first byte that fails and returns the service's code, with the earlier bytes
       already moved. It neither takes atw_lock nor touches the statistics. */
    size_t i;
    int rc;

    if (type != CCTRL_TW_TYPE_PWR_MGMT)
        return -EINVAL;
    if (!count)
        return -1;
    for (i = 0; i < count; i++) {
        if (write) {
            fatw_write_param_t p;

            memset(&p, 0, sizeof(p));
            p.channel = FATW_CHANNEL_PWRMGMT;
            p.busToUse = SMB_USE_BUS_ANY;
            p.devAddr = (unsigned char)addr;
            p.cmdReg = (unsigned short)offset;
            p.data = data[i];
            p.data_array[0] = data[i];
            p.access_size = 1;
            rc = sys_srv_invoke(SYSSRV_FATW_WRITE_STUB, &p);
        } else {
            fatw_read_param_t p;

            memset(&p, 0, sizeof(p));
            p.channel = FATW_CHANNEL_PWRMGMT;
            p.busToUse = SMB_USE_BUS_ANY;
            p.devAddr = (unsigned char)addr;
            p.cmdReg = (unsigned short)offset;
            p.data = &data[i];
            p.access_size = 1;
            rc = sys_srv_invoke(SYSSRV_FATW_READ_STUB, &p);
        }
        if (rc)
            return rc;
    }
    (void)inst;
    return 0;
}

static int tw_rw(const char *fn, int write, cctrl_tw_type_t type, cctrl_tw_addr_t addr,
                 cctrl_tw_inst_t inst, cctrl_tw_offset_t offset, p_cctrl_tw_data_t data,
                 size_t count, unsigned char retry_flag)
{
    /* The order of checks decides what gets logged: a type out of range returns before the bound
       can print its error line, and a null buffer, refused only for a nonzero count, is looked at
       last. Success is 0, never a byte count. */
    int n, attempts = ATW_ATTEMPTS(retry_flag), rc = 0;

    if (write)
        CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x offset %d, count %d", (unsigned int)addr, (int)offset,
                  (int)count);
    else
        CCTRL_DBG(CCTRL_DBG_ATW, "type %d addr 0x%lx inst %ld off %ld, count %d", type,
                  (unsigned long)addr, (long)inst, (long)offset, (int)count);
    if (type < CCTRL_TW_TYPE_MIN || type >= CCTRL_TW_TYPE_MAX)
        return -EINVAL;
    if (!tw_bounds_ok(write ? "" : ":: ", type, offset, count))
        return -EINVAL;
    if (count && !data)
        return -EINVAL;
    if (tw_is_mdio(type, inst)) {
        /* No semaphore: mgmtswitch calls this from timer context. */
        for (n = 0; n < attempts; n++) {
            /* count is in 16-bit registers here, not bytes: a count of 1 moves two bytes, high
               byte first, so data must hold twice count. */
            rc = write ? cctrl_mdio_write(type, addr, inst, offset, data, count)
                       : cctrl_mdio_read(type, addr, inst, offset, data, count, 0);
            if (!rc)
                return 0;
            cctrl_log_tw_retries(fn, type, (unsigned int)addr, (int)inst, (long)offset, n, rc);
        }
        return rc;
    }
    if (cctrl_is_valid_i2c_interface(type)) {
        /* Held across all attempts, unlike on the ATW face. Waiting for it can sleep, so these
           types must not be used from atomic context. */
        if (down_interruptible(&atw_lock))
            return -ERESTARTSYS;
        CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d", (unsigned int)addr, (int)count);
        for (n = 0; n < attempts; n++) {
            rc = write ? i2c_write(0, (u8)addr, (u16)offset, data, (int)count)
                       : i2c_read(0, (u8)addr, (u16)offset, data, (int)count);
            if (rc >= 0)
                break;
            cctrl_log_tw_retries(fn, type, (unsigned int)addr, (int)inst, (long)offset, n, rc);
        }
        if (write)
            CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d rc %d", (unsigned int)addr, (int)count, rc);
        else
            CCTRL_DBG(CCTRL_DBG_ATW, "addr 0x%x count %d, rc %d", (unsigned int)addr, (int)count, rc);
        up(&atw_lock);
        /* One failure per call however many attempts ran, whereas atw_rw counts each attempt. A
           retried read of an absent device gives rd_ops_failed 1 but noack 3. */
        if (rc < 0) {
            if (write)
                ATW_COUNT(wr_ops_failed);
            else
                ATW_COUNT(rd_ops_failed);
            return rc;
        }
        return 0;
    }
    return tw_fallback(write, type, addr, inst, offset, data, count);
}

int sys_cctrl_tw_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                      cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                      unsigned char retry_flag)
{
    return tw_rw(__func__, 0, type, addr, inst, offset, data, count, retry_flag);
}
EXPORT_SYMBOL(sys_cctrl_tw_read);

int sys_cctrl_tw_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                       cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                       unsigned char retry_flag)
{
    return tw_rw(__func__, 1, type, addr, inst, offset, data, count, retry_flag);
}
EXPORT_SYMBOL(sys_cctrl_tw_write);

/* This card has no MDIO master for the incrementing types 19 and 20. */
int sys_cctrl_tw_read_inc(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                          cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                          unsigned char retry_flag)
{
    CCTRL_DBG(CCTRL_DBG_ATW, "type %d addr 0x%lx inst %ld off %ld, count %d", type,
              (unsigned long)addr, (long)inst, (long)offset, (int)count);
    (void)data;
    (void)retry_flag;
    if (type != CCTRL_TW_TYPE_XGMDIO_PHY && type != CCTRL_TW_TYPE_XGMDIO_X2) {
        CCTRL_ERR(CCTRL_DBG_ATW, "Invalid type %d", type);
        return -EINVAL;
    }
    /* Both outcomes are -EINVAL; the check only decides whether a bad range leaves its own error
       line. */
    if (!tw_bounds_ok("", type, offset, count))
        return -EINVAL;
    CCTRL_DBG(CCTRL_DBG_ATW, "Invalid type %d", type);
    return -EINVAL;
}

int sys_cctrl_tw_is_set(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                        cctrl_tw_offset_t offset, unsigned int *sig)
{
    return 0;
}
EXPORT_SYMBOL(sys_cctrl_tw_is_set);

int cctrl_atw_init(void)
{
    /* A count of 1 makes the semaphore a mutex. It and the rings must be ready before the first
       transfer. */
    sema_init(&atw_lock, 1);
    cctrl_log_ring_reset(&cctrl_atw_log_ring);
    cctrl_log_ring_reset(&cctrl_tw_log_ring);
    memset(&atw_i2c_stats, 0, sizeof(atw_i2c_stats));
    atw_debug = 1;
    i2c_debug = atw_debug;
    cctrl_stw_init();
    CCTRL_INFO(CCTRL_DBG_ATW, "ATW interface registered");
    /* The MDIO setup comes last and its result becomes the result of the whole init. */
    return cctrl_mdio_init();
}

void cctrl_atw_cleanup(void)
{
}
