// The sixteen memory-map operations in slot order, and their hand-over to
// the aggregator.
#include "symresolve_state.h"

namespace {

const symresolve_ops ops = {
    symresolve_actions_create,
    symresolve_actions_delete,
    symresolve_set_symindex,
    symresolve_set_lineinfoindex,
    symresolve_set_errhandler,
    symresolve_actions_reset,
    symresolve_mm_update,
    symresolve_mm_delta,
    symresolve_mm_flush,
    symresolve_address_space_clone,
    symresolve_address_space_clear,
    symresolve_address_space_delete,
    symresolve_mm_current_gen,
    symresolve_callstack,
    symresolve_mm_gen_delta,
    symresolve_mm_clear_delta,
};

} // namespace

extern "C" const symresolve_ops *symresolve_get_ops(void) { return &ops; }

extern "C" void symresolve_aggregator_ini(void) { aggregator_symresolve_register(&ops); }
