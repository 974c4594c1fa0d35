/* The chipset's SMBus host at I/O ports 0x4000-0x4006, for the memory
 * modules' SPD EEPROMs and temperature sensors. Used under atw_lock. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <asm/io.h>
#include "cctrl_priv.h"
#include "cctrl_bus.h"

#define SMB_STATUS 0x4000
#define SMB_CONTROL 0x4002
#define SMB_COMMAND 0x4003
#define SMB_ADDRESS 0x4004
#define SMB_DATA0 0x4005
#define SMB_DATA1 0x4006

#define SMB_ST_BUSY 0x01
#define SMB_ST_DONE 0x02
#define SMB_ST_DEV_ERR 0x04
#define SMB_ST_BUS_ERR 0x08
#define SMB_ST_FAILED 0x10

#define SMB_PROTO_BYTE 0x48
#define SMB_PROTO_WORD 0x4c
#define SMB_PROTO_SEND 0x44

/* A stuck host must not hang the caller: about 5 ms per wait and three
 * repeats after bus errors. */
#define SMB_WAIT_POLLS 1000
#define SMB_RETRIES 3

/* 0 once (status AND mask) is clear (wait_set 0) or non-zero (wait_set 1),
 * else -ETIMEDOUT; the last status read goes to *st. */
static int smb_wait(unsigned char mask, int wait_set, unsigned char *st)
{
    int i;

    for (i = 0; i < SMB_WAIT_POLLS; i++) {
        *st = inb(SMB_STATUS);
        if (wait_set ? (*st & mask) != 0 : (*st & mask) == 0)
            return 0;
        udelay(5);
    }
    return -ETIMEDOUT;
}

int SendSmbCmd(unsigned char slave, unsigned char offset, unsigned char proto, unsigned char *buf)
{
    unsigned char st = 0;
    int rd = slave & 1;

    if (smb_wait(SMB_ST_BUSY, 0, &st))
        return -ETIMEDOUT;
    outb(0x7e, SMB_STATUS);
    outb(offset, SMB_COMMAND);
    outb(slave, SMB_ADDRESS);
    if (!rd) {
        if (proto == SMB_PROTO_WORD) {
            outb(buf[1], SMB_DATA0);
            outb(buf[0], SMB_DATA1);
        } else if (proto == SMB_PROTO_SEND) {
            outb(buf[0], SMB_COMMAND);
        } else {
            outb(buf[0], SMB_DATA0);
        }
    }
    outb(proto, SMB_CONTROL);
    if (smb_wait(SMB_ST_DONE | SMB_ST_DEV_ERR | SMB_ST_BUS_ERR | SMB_ST_FAILED, 1, &st)) {
        outb(0x5e, SMB_STATUS);
        return -ETIMEDOUT;
    }
    if (rd && (st & SMB_ST_DONE)) {
        if (proto == SMB_PROTO_WORD) {
            buf[1] = inb(SMB_DATA0);
            buf[0] = inb(SMB_DATA1);
        } else {
            buf[0] = inb(SMB_DATA0);
        }
    }
    outb(0x5e, SMB_STATUS);
    return st;
}

static int smb_xfer(unsigned char slave, unsigned char offset, unsigned char proto,
                    unsigned char *buf)
{
    int st = 0, tries;

    for (tries = 0; tries <= SMB_RETRIES; tries++) {
        if (tries)
            udelay(5);
        st = SendSmbCmd(slave, offset, proto, buf);
        if (st < 0)
            break;
        if (!(st & (SMB_ST_BUSY | SMB_ST_BUS_ERR | SMB_ST_FAILED)))
            break;
    }
    if (st < 0) {
        CCTRL_ERR(CCTRL_DBG_SPD, "type %d addr 0x%x offset %dData:%d status: 0x%08x", proto,
                  slave >> 1, offset, buf[0], (unsigned int)st);
        return st;
    }
    if (st & (SMB_ST_BUSY | SMB_ST_DEV_ERR | SMB_ST_BUS_ERR | SMB_ST_FAILED)) {
        CCTRL_ERR(CCTRL_DBG_SPD, "type %d addr 0x%x offset %dData:%d status: 0x%08x", proto,
                  slave >> 1, offset, buf[0], (unsigned int)st);
        return -ENOTCONN;
    }
    return 0;
}

int ReadSmb(unsigned char addr, unsigned char offset, unsigned char proto, unsigned char *buf)
{
    return smb_xfer((unsigned char)((addr << 1) | 1), offset, proto, buf);
}

int WriteSmb(unsigned char addr, unsigned char offset, unsigned char proto, unsigned char *buf)
{
    return smb_xfer((unsigned char)(addr << 1), offset, proto, buf);
}

/* Multi-byte transfers stop at the first failure and report it. */
int spd_read8(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count)
{
    unsigned int i;
    int rc;

    for (i = 0; i < count; i++) {
        rc = ReadSmb(addr, (unsigned char)(offset + i), SMB_PROTO_BYTE, &buf[i]);
        if (rc)
            return rc;
    }
    return 0;
}

int spd_write8(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count)
{
    unsigned int i;
    int rc;

    for (i = 0; i < count; i++) {
        rc = WriteSmb(addr, (unsigned char)(offset + i), SMB_PROTO_BYTE, &buf[i]);
        if (rc)
            return rc;
    }
    return 0;
}

/* Word i occupies buffer bytes 2i and 2i+1, so consecutive words do not
 * overlap. */
int spd_read16(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count)
{
    unsigned int i;
    int rc;

    for (i = 0; i < count; i++) {
        rc = ReadSmb(addr, (unsigned char)(offset + i), SMB_PROTO_WORD, &buf[2 * i]);
        if (rc)
            return rc;
    }
    return 0;
}

int spd_write16(unsigned char addr, unsigned int offset, unsigned char *buf, unsigned int count)
{
    unsigned int i;
    int rc;

    for (i = 0; i < count; i++) {
        rc = WriteSmb(addr, (unsigned char)(offset + i), SMB_PROTO_WORD, &buf[2 * i]);
        if (rc)
            return rc;
    }
    return 0;
}
