// The `registers` command parser: any text, of any length, is parsed and
// acted on without a crash, and the module stays loaded and answering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "card.h"
#include "mdio_model.h"
#include "switch_model.h"
#include <ksim/sim.h>

extern "C" {
int init_module(void);
void cleanup_module(void);
int mgmtswitch_init_module(void);
void mgmtswitch_cleanup_module(void);
}

namespace {

void unload_all()
{
    mgmtswitch_cleanup_module();
    cleanup_module();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool up = [] {
        sim_reset();
        sim_violation_capture(1);
        sim_busy_wait_limit(0);
        if (card_setup(nullptr) != 0 || mdio_model_setup() != 0 || switch_model_setup() != 0)
            return false;
        card_reg_set(11, 0x8, 9);
        if (init_module() != 0)
            return false;
        mgmtswitch_init_module();
        atexit(unload_all);
        return true;
    }();
    if (!up)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    long n = sim_proc_write("obru/hw/eobc_supsw/registers", text.data(), text.size());
    if (n != (long)size)
        __builtin_trap();
    if (sim_violation_count())
        __builtin_trap();
    return 0;
}
