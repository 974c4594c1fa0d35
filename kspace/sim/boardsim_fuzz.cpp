// Feeds arbitrary scripts to the boardsim command language.
#include "boardsim_shell.h"

#include <stddef.h>
#include <stdint.h>

#include <ksim/sim.h>

#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (sim_violation_capture(1), true);
    (void)once;
    sim_reset();
    BoardsimShell *sh = boardsim_new(true);
    boardsim_define(sh, "BIN", "/nonexistent");
    std::istringstream in(std::string((const char *)data, size));
    boardsim_run(sh, in, "fuzz", ".");
    boardsim_finish(sh);
    boardsim_free(sh);
    return 0;
}
