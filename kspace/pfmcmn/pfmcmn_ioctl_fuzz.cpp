// ioctl records of the pfmcmn device: any command word with any record,
// NULL or a faulting pointer, from a 64-bit or 32-bit process with or
// without CAP_SYS_ADMIN, gives 0 or an error, never a crash; nothing past
// the largest answer is written and the task name stays terminated.
// Byte 0: bit 0 32-bit caller, bit 1 without CAP_SYS_ADMIN, bits 2-3 the
// argument (0 the record, 1 NULL, 2 a faulting pointer, 3 the record's
// first 8 bytes as a value). Byte 1: below 16 one of the device's words,
// else the word is the next 4 bytes. The rest is the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "card.h"
#include "pfmcmn.h"
#include <ksim/sim.h>
// the registry's declarations beside libc, as the runtime takes them
#define KSIM_RUNTIME 1
#include <plat/srv.h>

extern "C" {
int init_module(void);
void cleanup_module(void);
int mgrport_init_module(void);
void mgrport_cleanup_module(void);
extern int pfmcmn_major;
}

namespace {

const uint32_t kWords[16] = {
    PFMCMNIOC_GET_MOD_INFO,   PFMCMNIOC_GET_SLOT_NUM,  PFMCMNIOC_GET_PLAT_INFO,     PFMCMNIOC_CARD_OFFLINE,
    PFMCMNIOC_GET_BIOS_VER,   PFMCMNIOC_GET_ACTIVE_SUP_SLOT, PFMCMNIOC_NR_198_INVAL, PFMCMNIOC_NR_199_NOTSUPP,
    PFMCMNIOC_PWR_DN_ALL_MODS, PFMCMNIOC_GET_CPU_KHZ,  PFMCMNIOC_GET_CPU_KHZ_32,    PFMCMNIOC_NR_202_NOTSUPP,
    0x400443CB /* set the task name */, PFMCMNIOC_NR_204_NOSYS, PFMCMNIOC_IS_THIS_SUP_ACTIVE,
    0x801443CB /* get the task name */};

int offline(caller_flag_t, u32, void *) { return 0; }

void unload_all()
{
    sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, offline);
    mgrport_cleanup_module();
    cleanup_module();
}

bool bring_up()
{
    static const uint8_t answer[140] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    sim_reset();
    sim_violation_capture(1);
    if (card_setup(nullptr) != 0 || init_module() != 0)
        return false;
    if (mgrport_init_module() != 0) {
        cleanup_module();
        return false;
    }
    // the outside services; 735 answers nothing, as its argument is a value
    if (sim_srv_fake(385, 0, answer, 6) || sim_srv_fake(395, 0, answer, 8) || sim_srv_fake(4, 0, answer, 128) ||
        sim_srv_fake(390, 0, answer, 1) || sim_srv_fake(735, 0, nullptr, 0) ||
        sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 100, offline, "offline"))
        return false;
    atexit(unload_all);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = bring_up();
    if (!up || size < 2)
        return 0;
    unsigned flags = data[0];
    size_t at = 2;
    uint32_t cmd;
    if (data[1] < 16) {
        cmd = kWords[data[1]];
    } else {
        if (size < 6)
            return 0;
        memcpy(&cmd, data + 2, 4);
        at = 6;
    }
    size_t n = size - at;
    uint8_t *rec = n ? static_cast<uint8_t *>(sim_user_alloc(n)) : nullptr;
    if (n)
        memcpy(rec, data + at, n);
    unsigned long arg = (unsigned long)(uintptr_t)rec;
    switch ((flags >> 2) & 3) {
    case 1:
        arg = 0;
        break;
    case 2:
        arg = 8;
        break;
    case 3:
        arg = 0;
        memcpy(&arg, data + at, n < sizeof(arg) ? n : sizeof(arg));
        break;
    }
    int compat = flags & 1;
    sim_task_set(1000, "fuzz");
    sim_task_set_compat(compat);
    sim_task_set_caps(flags & 2 ? ~(1ull << 21) : ~0ull);
    long rc = sim_ioctl((unsigned)pfmcmn_major, 0, cmd, arg, compat);
    sim_task_set_compat(0);
    sim_task_set_capable(1);
    const char *comm = sim_task_comm();
    // A raw argument may point into the record itself (the arena hands
    // freed space out again); what the call writes there is its answer.
    // A 32-bit caller's pointer is the argument's low half.
    uintptr_t to = compat ? (uint32_t)arg : arg;
    bool into_rec = ((flags >> 2) & 3) == 3 && rec && to >= (uintptr_t)rec && to < (uintptr_t)rec + n;
    bool rec_intact = true;
    for (size_t i = PFMCMN_BIOS_VER_LEN; i < n && !into_rec; i++)
        rec_intact &= rec[i] == data[at + i];
    if (rc > 0 || comm[PFMCMN_TASK_COMM_LEN - 1] != 0 || !rec_intact || sim_violation_count() != 0)
        __builtin_trap();
    sim_logs_clear();
    if (rec)
        sim_user_free(rec);
    return 0;
}
