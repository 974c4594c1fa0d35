// The table and action calls a processor hands over when it registers:
// the table and action statements, instantiation and the TCF-shell writer
// reach that processor only through them.
#include <string.h>

#include <atomic>

#include <zarn/zarn_script_tables.h>

#include "script_internal.h"

namespace {
std::atomic<const zarn_script_table_calls *> registered{nullptr};
}

extern "C" void zarn_script_table_calls_register(const zarn_script_table_calls *calls)
{
    registered.store(calls, std::memory_order_release);
}

extern "C" const zarn_script_table_calls *zarn_script_table_calls_get(void)
{
    return registered.load(std::memory_order_acquire);
}

const zarn_script_table_calls *zs_table_calls(const zs_create *c)
{
    const zarn_script_table_calls *calls = zarn_script_table_calls_get();
    return calls && c && strcmp(c->spec_word.text, calls->spec_name) == 0 ? calls : nullptr;
}
