/* The spine controller model (see spine_model.h). */
#include <stdio.h>
#include <string.h>
#include <plat/srv.h>
#include "spine_model.h"
#include "../../cctrl2/include/fatw_params.h"

#define SPINE_LOG_MAX 4096
#define SPINE_REG_ADDR 0x18
#define SPINE_REG_DATA 0x1b
#define SPINE_REG_STATUS 0x1c

static unsigned char spine_regs[0x10000];
static char spine_log[SPINE_LOG_MAX][12];
static size_t spine_log_n;
static struct spine_fault spine_f = {0, 0, -1, 0};
static int spine_calls;
static unsigned int spine_status_n, spine_bad;

static void log_entry(char rw, unsigned int cmd, int v)
{
    if (spine_log_n == SPINE_LOG_MAX)
        return;
    if (v < 0)
        snprintf(spine_log[spine_log_n++], sizeof spine_log[0], "%c%04x", rw, cmd);
    else
        snprintf(spine_log[spine_log_n++], sizeof spine_log[0], "%c%04x=%02x", rw, cmd, v);
}

static int record_ok(fatw_channel_t ch, smb_bus_use_t bus, unsigned char dev, unsigned char size)
{
    return ch == FATW_CHANNEL_PWRMGMT && bus == SMB_USE_BUS_ANY && dev == 0x20 && size == 1;
}

static int spine_read(caller_flag_t flag, u32 cmd, void *data)
{
    fatw_read_param_t *p = data;

    if (!p || !p->data)
        return -22;
    if (!record_ok(p->channel, p->busToUse, p->devAddr, p->access_size) || p->instance || p->devType)
        spine_bad++;
    if (spine_calls++ == spine_f.fail_at)
        return spine_f.fail_rc;
    log_entry('R', p->cmdReg, -1);
    if ((p->cmdReg & 0xff) == SPINE_REG_STATUS) {
        int busy = spine_f.busy_reads != 0;

        spine_status_n++;
        if (spine_f.busy_reads > 0)
            spine_f.busy_reads--;
        *p->data = (unsigned char)(busy | (spine_f.nack ? 2 : 0));
        return 0;
    }
    *p->data = spine_regs[p->cmdReg];
    return 0;
}

static int spine_write(caller_flag_t flag, u32 cmd, void *data)
{
    fatw_write_param_t *p = data;

    if (!p)
        return -22;
    if (!record_ok(p->channel, p->busToUse, p->devAddr, p->access_size) || p->data != p->data_array[0])
        spine_bad++;
    if (spine_calls++ == spine_f.fail_at)
        return spine_f.fail_rc;
    log_entry('W', p->cmdReg, p->data);
    /* Writing the data register of a read starts it; the register then
     * holds the received byte. */
    if ((p->cmdReg & 0xff) == SPINE_REG_DATA && (spine_regs[(p->cmdReg & 0xff00) | SPINE_REG_ADDR] & 1))
        return 0;
    spine_regs[p->cmdReg] = p->data;
    return 0;
}

static const service_tbl_t spine_rows[] = {
    {SYSSRV_FATW_READ_STUB, 0, spine_read, "spine_model_read"},
    {SYSSRV_FATW_WRITE_STUB, 0, spine_write, "spine_model_write"},
};

int spine_model_setup(void)
{
    memset(spine_regs, 0, sizeof spine_regs);
    spine_log_n = 0;
    spine_f.busy_reads = 0;
    spine_f.nack = 0;
    spine_f.fail_at = -1;
    spine_f.fail_rc = 0;
    spine_calls = 0;
    spine_status_n = 0;
    spine_bad = 0;
    return sys_srv_register_multiple(spine_rows, 2);
}

void spine_model_teardown(void)
{
    sys_srv_unregister_multiple(spine_rows, 2);
}

void spine_model_set(unsigned int cmd, unsigned char v) { spine_regs[cmd & 0xffff] = v; }
unsigned char spine_model_get(unsigned int cmd) { return spine_regs[cmd & 0xffff]; }

void spine_model_fault(const struct spine_fault *f)
{
    spine_f = *f;
    spine_calls = 0;
}

size_t spine_model_log_count(void) { return spine_log_n; }
const char *spine_model_log(size_t i) { return i < spine_log_n ? spine_log[i] : ""; }
void spine_model_log_clear(void) { spine_log_n = 0; }
unsigned int spine_model_status_reads(void) { return spine_status_n; }
unsigned int spine_model_bad_records(void) { return spine_bad; }
