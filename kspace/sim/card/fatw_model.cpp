// Models of the FPGA two-wire controllers. A command written to an ATW
// command register (path A) or its second command register (path B)
// clears the previous outcome, shows busy for the scripted polls, then the
// outcome bits of that path; a read's byte is in bits 24-31 of the command
// register. Writing an SMBus segment's second command register starts a
// transfer on it.
#include "fatw_model.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "card.h"
#include "fault_count.h"

namespace {

struct Rec {
    const char *name;
    unsigned win;
    uint32_t addr;
};

const Rec kRecs[] = {
#define S(n, i, a, sz, l, h, ac, d, at) {#n, CCTRL_W, a},
#define CCTRL_W 6
#include "../../cctrl2/include/sig/cctrl_w06_io_sp.def"
#undef CCTRL_W
#define CCTRL_W 13
#include "../../cctrl2/include/sig/cctrl_w13_pm_pmb.def"
#undef CCTRL_W
#define CCTRL_W 16
#include "../../cctrl2/include/sig/cctrl_w16_pm_sm.def"
#undef CCTRL_W
#undef S
};

int find(const std::string &name, unsigned *win, uint32_t *off)
{
    for (const Rec &r : kRecs)
        if (name == r.name) {
            *win = r.win;
            *off = r.addr;
            return 0;
        }
    return -1;
}

enum Kind { kSta, kCmdA, kCmdB, kTout, kPec, kNack, kSmbCmd0, kSmbCmd1, kSmbData, kSmbErr };

struct Atw {
    fatw_atw_script script{};
    uint32_t status = 0;
    int busy_left = 0, before_left = 0;
    int path = 0;
    bool pending = false;
    uint32_t cmd = 0, result = 0, last_word = 0;
    uint32_t tout = 0, pec = 0, nack = 0;
    unsigned commands = 0, overlaps = 0;
    std::map<uint32_t, uint8_t> bytes;
};

struct Smb {
    fatw_smb_fault fault{};
    uint32_t cmd0 = 0, data = 0;
    int busy_left = 0;
    unsigned starts = 0;
};

struct Hook {
    Kind kind;
    int unit; // ATW interface, or SMBus row (2 * seg + path)
};

struct Model {
    std::mutex mu;
    Atw atw[2];
    Smb smb[16];
    std::map<int, std::map<uint8_t, std::array<uint8_t, 256>>> devs; // seg -> addr8 -> bytes
    uint32_t err = 0;
    unsigned smb_overlaps = 0;
    std::map<uint64_t, Hook> hooks; // win << 32 | off
};

Model &model()
{
    static Model m;
    return m;
}

uint32_t outcome_bits(int path, int outcome, bool busy)
{
    uint32_t sh = path ? 1 : 0;
    uint32_t v = busy ? 0x100u << sh : 0;
    switch (outcome) {
    case FATW_OUT_READY:
    case FATW_OUT_READY_BUSY:
        return v | (0x1u << sh);
    case FATW_OUT_TIMEOUT:
        return v | (0x4u << (3 * sh));
    case FATW_OUT_PEC:
        return v | (0x8u << (3 * sh));
    case FATW_OUT_NACK:
        return v | (0x10u << (3 * sh));
    default:
        return v;
    }
}

using card_model::take;

uint32_t atw_status(Atw &a)
{
    uint32_t sh = a.path ? 1 : 0;
    if (take(a.before_left))
        return 0x100u << sh;
    if (!a.pending)
        return 0;
    if (a.script.outcome == FATW_OUT_NEVER || take(a.busy_left))
        return 0x100u << sh;
    return outcome_bits(a.path, a.script.outcome, a.script.outcome == FATW_OUT_READY_BUSY);
}

void atw_command(Atw &a, int path, uint32_t w)
{
    if (a.pending && (a.busy_left != 0 || a.script.outcome == FATW_OUT_NEVER))
        a.overlaps++;
    a.commands++;
    a.pending = true;
    a.path = path;
    a.last_word = w;
    a.busy_left = a.script.busy_polls;
    uint32_t key = w & 0x7fff;
    bool rd = w & 0x800000u;
    switch (a.script.outcome) {
    case FATW_OUT_TIMEOUT:
        a.tout++;
        break;
    case FATW_OUT_PEC:
        a.pec++;
        break;
    case FATW_OUT_NACK:
        a.nack++;
        break;
    default:
        if (rd)
            a.result = (w & 0x00ffffffu) | ((uint32_t)a.bytes[key] << 24);
        else
            a.bytes[key] = (uint8_t)(w >> 15);
        break;
    }
    if (!rd)
        a.result = w;
}

void smb_start(Model &m, int row, uint32_t cmd1)
{
    Smb &s = m.smb[row];
    int seg = row / 2, path = row % 2;
    if (s.busy_left != 0)
        m.smb_overlaps++;
    s.starts++;
    uint32_t nack = 1u << (seg + 16 * path), pec = 1u << (seg + 8 + 16 * path);
    m.err &= ~(nack | pec);
    s.busy_left = s.fault.busy_polls;
    uint8_t addr = s.cmd0 & 0xfe;
    bool rd = s.cmd0 & 1;
    uint8_t reg = cmd1 & 0xff;
    auto &segdevs = m.devs[seg];
    auto it = segdevs.find(addr);
    if (it == segdevs.end()) {
        m.err |= nack;
        return;
    }
    if (rd)
        s.data = it->second[reg] | (uint32_t)it->second[(uint8_t)(reg + 1)] << 8;
    else
        it->second[reg] = (uint8_t)(cmd1 >> 16);
    if (s.fault.pec)
        m.err |= pec;
}

uint32_t hook_read(void *, unsigned win, uint32_t off, uint32_t stored)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    auto it = m.hooks.find((uint64_t)win << 32 | off);
    if (it == m.hooks.end())
        return stored;
    const Hook &h = it->second;
    switch (h.kind) {
    case kSta:
        return atw_status(m.atw[h.unit]);
    case kCmdA:
    case kCmdB:
        return m.atw[h.unit].result;
    case kTout:
        return m.atw[h.unit].tout;
    case kPec:
        return m.atw[h.unit].pec;
    case kNack:
        return m.atw[h.unit].nack;
    case kSmbData: {
        Smb &s = m.smb[h.unit];
        uint32_t v = s.data & 0xffff;
        if (take(s.busy_left))
            v |= 1u << 16;
        if (s.fault.ready_stuck)
            v |= 1u << 17;
        return v;
    }
    case kSmbErr:
        return m.err;
    default:
        return stored;
    }
}

uint32_t hook_write(void *, unsigned win, uint32_t off, uint32_t stored, uint32_t v)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    auto it = m.hooks.find((uint64_t)win << 32 | off);
    if (it == m.hooks.end())
        return v;
    const Hook &h = it->second;
    switch (h.kind) {
    case kCmdA:
    case kCmdB:
        atw_command(m.atw[h.unit], h.kind == kCmdB, v);
        return v;
    case kSmbCmd0:
        m.smb[h.unit].cmd0 = v;
        return v;
    case kSmbCmd1:
        smb_start(m, h.unit, v);
        return v;
    case kSta:
    case kSmbData:
        return stored; // read-only
    default:
        return v;
    }
}

const card_reg_ops kOps = {hook_read, hook_write};

int hook(Model &m, const std::string &name, Kind k, int unit)
{
    unsigned win;
    uint32_t off;
    if (find(name, &win, &off))
        return -1;
    m.hooks[(uint64_t)win << 32 | off] = Hook{k, unit};
    return card_reg_hook(win, off, &kOps, nullptr);
}

} // namespace

extern "C" {

int fatw_model_setup(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    for (Atw &a : m.atw)
        a = Atw{};
    for (Smb &s : m.smb)
        s = Smb{};
    m.devs.clear();
    m.err = 0;
    m.smb_overlaps = 0;
    m.hooks.clear();
    int rc = 0;
    const char *pfx[2] = {"CCTRL_SS_PM_PMB_", "CCTRL_SS_IO_SPCT_"};
    const char *tout[2] = {"TOUT_CTR_REG", "TOUT_ERR_CTR_REG"};
    const char *pec[2] = {"PEC_ERR_CTR_REG", "PEC_ERR_CTR_REG"};
    const char *nack[2] = {"NCK_ERR_CNT_REG", "NACK_ERR_CTR_REG"};
    for (int i = 0; i < 2; i++) {
        std::string p = pfx[i];
        rc |= hook(m, p + "STA_REG", kSta, i);
        rc |= hook(m, p + "CMD_REG", kCmdA, i);
        rc |= hook(m, p + "SIL_CMD_REG", kCmdB, i);
        rc |= hook(m, p + tout[i], kTout, i);
        rc |= hook(m, p + pec[i], kPec, i);
        rc |= hook(m, p + nack[i], kNack, i);
    }
    for (int seg = 0; seg < 8; seg++)
        for (int path = 0; path < 2; path++) {
            std::string p = "CCTRL_SS_PM_SMB" + std::to_string(seg + 1) + (path ? "B" : "A");
            int row = 2 * seg + path;
            rc |= hook(m, p + "_CMD_REG0", kSmbCmd0, row);
            rc |= hook(m, p + "_CMD_REG1", kSmbCmd1, row);
            rc |= hook(m, p + "_RD_DATA_REG", kSmbData, row);
        }
    rc |= hook(m, "CCTRL_SS_PM_SMB_1_8_ERR_STAT_REG", kSmbErr, 0);
    return rc ? -1 : 0;
}

void fatw_model_atw_script(int iface, const struct fatw_atw_script *s)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (iface < 0 || iface > 1)
        return;
    m.atw[iface].script = s ? *s : fatw_atw_script{};
    m.atw[iface].before_left = m.atw[iface].script.busy_before;
}

void fatw_model_atw_set(int iface, uint32_t key, uint8_t byte)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (iface >= 0 && iface <= 1)
        m.atw[iface].bytes[key & 0x7fff] = byte;
}

uint8_t fatw_model_atw_get(int iface, uint32_t key)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return iface >= 0 && iface <= 1 ? m.atw[iface].bytes[key & 0x7fff] : 0;
}

unsigned fatw_model_atw_commands(int iface)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return iface >= 0 && iface <= 1 ? m.atw[iface].commands : 0;
}

unsigned fatw_model_atw_overlaps(int iface)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return iface >= 0 && iface <= 1 ? m.atw[iface].overlaps : 0;
}

uint32_t fatw_model_atw_last_word(int iface)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return iface >= 0 && iface <= 1 ? m.atw[iface].last_word : 0;
}

uint8_t *fatw_model_smb_add(int seg, uint8_t addr8)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (seg < 0 || seg > 7)
        return nullptr;
    auto &b = m.devs[seg][addr8 & 0xfe];
    b.fill(0);
    return b.data();
}

void fatw_model_smb_fault(int seg, int path, const struct fatw_smb_fault *f)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (seg < 0 || seg > 7 || path < 0 || path > 1)
        return;
    m.smb[2 * seg + path].fault = f ? *f : fatw_smb_fault{};
}

unsigned fatw_model_smb_starts(int seg, int path)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return seg >= 0 && seg <= 7 && path >= 0 && path <= 1 ? m.smb[2 * seg + path].starts : 0;
}

unsigned fatw_model_smb_overlaps(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.smb_overlaps;
}

} // extern "C"
