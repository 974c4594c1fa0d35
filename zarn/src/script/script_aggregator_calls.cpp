// The aggregator's table and action calls, handed over when it registers:
// the table and action statements, instantiation and the TCF-shell writer
// reach the aggregator only through them.
#include <string.h>

#include <atomic>

#include <zarn/zarn_aggregator.h>

#include "script_internal.h"

namespace {
std::atomic<const zarn_aggregator_script_calls *> registered{nullptr};
}

extern "C" void zarn_script_aggregator_register(const zarn_aggregator_script_calls *calls)
{
    registered.store(calls, std::memory_order_release);
}

extern "C" const zarn_aggregator_script_calls *zarn_script_aggregator_calls(void)
{
    return registered.load(std::memory_order_acquire);
}

const zarn_aggregator_script_calls *zs_table_calls(const zs_create *c)
{
    const zarn_aggregator_script_calls *calls = zarn_script_aggregator_calls();
    return calls && c && strcmp(c->spec_word.text, calls->spec_name) == 0 ? calls : nullptr;
}
