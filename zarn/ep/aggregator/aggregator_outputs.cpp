// The aggregator's two output events and their action lists: the full
// event carries every non-private table, including removed ones still
// to be sent once more; the live event only the tables not removed.  A
// snapshot goes out on the full one while they differ.
#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

int compute_outputs(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    uint32_t n = 1;
    for (table *t = st->tables; t; t = t->next)
        n += !t->priv;
    int rc = grow_typelist(inst, 2 * n + 1);
    if (rc != 0)
        return rc;
    zarn_type **full = reinterpret_cast<zarn_type **>(st->typelist);
    zarn_type **live = full + n;
    uint32_t nf = 0, nl = 0;
    full[nf++] = live[nl++] = inst->output_types[0];
    for (table *t = st->tables; t; t = t->next) {
        if (t->priv)
            continue;
        full[nf++] = t->value->type;
        if (!t->removed)
            live[nl++] = t->value->type;
    }
    if (nf > ZARN_EP_MAX_TYPES)
        return ZARN_ERR_LOGIC;
    zarn_event *fe, *le;
    if ((rc = zarn_cfg_get_event(inst->instrument, nf, full, &fe)) != 0 ||
        (rc = zarn_cfg_get_event(inst->instrument, nl, live, &le)) != 0)
        return rc;
    st->outputs_computed = 1;
    if (fe == st->full_event && le == st->live_event)
        return 0;
    st->full_event = fe;
    st->live_event = le;
    if (fe != le)
        st->changed_since_snapshot = 1;
    st->refresh_needed = 1;
    return 0;
}

int refresh_outputs(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    uint32_t cc = inst->instrument->change_count;
    if (cc == st->seen_change && !st->refresh_needed)
        return 0;
    int rc = 0;
    if (st->full_event && (rc = zarn_ep_inst_rebuild_output(inst, st->full_event, &st->full_h)) == 0 &&
        st->live_event)
        rc = zarn_ep_inst_rebuild_output(inst, st->live_event, &st->live_h);
    if (rc != 0) {
        zarn_event_action_list_release(&st->full_h);
        zarn_event_action_list_release(&st->live_h);
        return rc; // the flag stays, so the next refresh tries again
    }
    st->seen_change = cc;
    st->refresh_needed = 0;
    return 0;
}

} // namespace zarn_agg
