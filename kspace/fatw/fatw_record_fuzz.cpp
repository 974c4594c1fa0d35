// Service records from a platform process: any bytes, of any length, as a
// 64-bit or 32-bit caller's record give a result, never a crash, and the
// module keeps serving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "card.h"
#include "fatw_model.h"
#include <ksim/sim.h>

extern "C" {
int init_module(void);
int twobus_init_module(void);
void cleanup_module(void);
void twobus_cleanup_module(void);
}

namespace {

void unload_all()
{
    twobus_cleanup_module();
    cleanup_module();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = [] {
        sim_reset();
        sim_violation_capture(1);
        if (card_setup(nullptr) != 0 || fatw_model_setup() != 0 || init_module() != 0)
            return false;
        if (twobus_init_module() != 0) {
            cleanup_module();
            return false;
        }
        atexit(unload_all);
        return true;
    }();
    if (!up || size < 1)
        return 0;
    uint32_t id = 445 + data[0] % 6; // 450 is boardctl's sized read
    sim_task_set_compat(data[0] & 0x80 ? 1 : 0);
    size_t n = size - 1;
    void *rec = n ? sim_user_alloc(n) : nullptr;
    if (n)
        memcpy(rec, data + 1, n);
    int rc = sim_srv_invoke_user(id, 0, rec);
    if (rc > 0 || sim_violation_count() != 0)
        __builtin_trap();
    if (rec)
        sim_user_free(rec);
    sim_task_set_compat(0);
    // the logs are read by nobody here, and would grow with every input
    sim_logs_clear();
    return 0;
}
