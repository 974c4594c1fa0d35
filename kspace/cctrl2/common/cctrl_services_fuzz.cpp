// boardctl's service records from a platform process: any bytes, of any
// length, to any service of the table or the case services, as a 64-bit
// or 32-bit caller give a result, never a crash, and the module keeps
// serving. The first byte picks the service and the caller.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "card.h"
#include <ksim/sim.h>

extern "C" {
int init_module(void);
void cleanup_module(void);
}

namespace {

const uint32_t ids[] = {144, 5,   8,   9,   392, 115, 0x20000071, 826, 825, 827, 824, 10,  450, 451,
                        463, 11,  455, 456, 457, 12,  828,        829, 830, 17,  16,  458, 459, 954,
                        955, 956, 460, 818, 957, 461, 149, 819,   820, 821, 822, 823, 1363};
const unsigned n_ids = sizeof(ids) / sizeof(ids[0]);

struct Call {
    uint32_t id, case_id;
    void *rec;
    int rc;
};

void invoke(void *a)
{
    Call *c = (Call *)a;
    c->rc = sim_srv_invoke_user(c->id, c->case_id, c->rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = [] {
        sim_reset();
        sim_violation_capture(1);
        if (card_setup(nullptr) != 0 || init_module() != 0)
            return false;
        atexit(cleanup_module);
        return true;
    }();
    if (!up || size < 1)
        return 0;
    unsigned pick = data[0] & 0x7f;
    Call c = {0, 0, nullptr, 0};
    if (pick < n_ids) {
        c.id = ids[pick];
    } else {
        // the version and diagnostic case services, case ids 1 and 25
        c.id = pick & 1 ? 0x40000029 : 0x4000000a;
        c.case_id = pick & 2 ? 25 : 1;
    }
    size_t n = size - 1;
    // waiting for a lock this process holds would sleep for ever
    if (c.id == 823 && n >= 4 && data[1] == 4)
        return 0;
    sim_task_set_compat(data[0] & 0x80 ? 1 : 0);
    c.rec = n ? sim_user_alloc(n) : nullptr;
    if (n)
        memcpy(c.rec, data + 1, n);
    // Field operation 4 spins until the watchdog stand-in ends it. Only
    // that call is bounded: ending another one inside a bounded wait would
    // leave its spin lock held.
    uint32_t option = 0;
    if (n >= 12)
        memcpy(&option, data + 1 + 8, 4);
    if (c.id == 957 && option == 4) {
        uint64_t limit = sim_busy_wait_limit_get();
        sim_busy_wait_limit(2000);
        sim_run_bounded(invoke, &c);
        sim_busy_wait_limit(limit);
    } else {
        invoke(&c);
    }
    if (sim_violation_count() != 0)
        __builtin_trap();
    if (c.rec)
        sim_user_free(c.rec);
    sim_task_set_compat(0);
    // the logs are read by nobody here, and would grow with every input
    sim_logs_clear();
    return 0;
}
