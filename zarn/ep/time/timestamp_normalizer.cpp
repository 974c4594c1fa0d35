// zarn_timestamp_normalizer: passes events on with timestamps that never
// decrease, once a non-zero frequency has been announced.
#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_time.h>

using namespace zarn_ep_kit;

namespace {

struct normalizer_state {
    uint64_t max_ts;
    uint64_t frequency;
    void **scratch;
    uint32_t capacity;
};

normalizer_state *state_of(zarn_event_action_info *info) { return private_of<normalizer_state>(info); }

// The event's data copied into the scratch array; NULL (reported) when it
// cannot grow.
void **scratch_copy(zarn_event_action_info *info, void **data)
{
    normalizer_state *st = state_of(info);
    uint32_t n = info->event->n;
    if (n > st->capacity) {
        zarn_allocator *a = info->inst->allocator;
        auto *grown = static_cast<void **>(a->realloc(a, st->scratch, sizeof(void *) * n));
        if (!grown) {
            zarn_dispatch_error(info->inst, ZARN_ERR_NOMEM);
            return NULL;
        }
        st->scratch = grown;
        st->capacity = n;
    }
    for (uint32_t i = 0; i < n; i++)
        st->scratch[i] = data[i];
    return st->scratch;
}

void redispatch(zarn_event_action_info *info, void **data)
{
    zarn_dispatch_event(&info->handle, data);
}

// Forwards the event with the frequency last configured in place of its own
// (config) and the largest timestamp seen so far in place of its own
// (stamped); while no frequency is known the event passes unchanged.
void normalize(zarn_event_action_info *info, void **data, bool config, bool stamped)
{
    normalizer_state *st = state_of(info);
    if (config)
        st->frequency = load_u64(data[0]);
    if (st->frequency == 0) {
        redispatch(info, data);
        return;
    }
    uint32_t pos = 0;
    if (stamped) {
        pos = info->index_map[1];
        uint64_t ts = load_u64(data[pos]);
        if (ts > st->max_ts)
            st->max_ts = ts;
    }
    void **out = scratch_copy(info, data);
    if (!out)
        return;
    if (config)
        out[0] = &st->frequency;
    if (stamped)
        out[pos] = &st->max_ts;
    redispatch(info, out);
}

void config_stamped_handler(zarn_event_action_info *info, void **data) { normalize(info, data, true, true); }
void config_handler(zarn_event_action_info *info, void **data) { normalize(info, data, true, false); }
void stamped_handler(zarn_event_action_info *info, void **data) { normalize(info, data, false, true); }

int normalizer_create(zarn_ep_inst *inst)
{
    return private_new<normalizer_state>(inst) ? 0 : ZARN_ERR_NOMEM;
}

void normalizer_delete(zarn_ep_inst *inst)
{
    normalizer_state *st = private_of<normalizer_state>(inst);
    if (!st)
        return;
    inst->allocator->free(inst->allocator, st->scratch);
    private_delete(inst);
}

// Bound events are re-dispatched from a list of this instance's own sinks,
// kept in the binding; events of the handler-less input pass straight on.
int normalizer_get_sink_event_actions(zarn_ep_inst *inst, zarn_event *event,
                                      zarn_event_action_list *list)
{
    zarn_event_action_info *info;
    int rc = zarn_ep_inst_event_action_info_get(inst, event, &info);
    if (rc != 0 || !info)
        return rc;
    if (!info->handler)
        return zarn_ep_inst_get_sink_event_actions(inst, list);
    rc = zarn_ep_inst_rebuild_output(inst, event, &info->handle);
    if (rc != 0)
        return rc;
    return zarn_add_event_action(inst, list, run_binding, info);
}

const char *const in_config_stamped[] = {"t[zarn.timestamp_config]", "t[zarn.timestamp]"};
const char *const in_config[] = {"t[zarn.timestamp_config]"};
const char *const in_stamped[] = {"t[zarn.wildcard]", "t[zarn.timestamp]"};
const char *const in_any[] = {"t[zarn.wildcard]"};
const zarn_ep_input normalizer_inputs[] = {
    {2, in_config_stamped, config_stamped_handler},
    {1, in_config, config_handler},
    {2, in_stamped, stamped_handler},
    {1, in_any, NULL},
};
const zarn_ep_output normalizer_outputs[] = {{"t[zarn.wildcard]", 0, 0}};
const char *const normalizer_orthogonal[] = {"t[zarn.timestamp]"};

zarn_ep_spec normalizer_spec = {
    .name = "zarn_timestamp_normalizer",
    .create = normalizer_create,
    .delete_ = normalizer_delete,
    .get_sink_event_actions = normalizer_get_sink_event_actions,
    .types = "S[zarn.timestamp_config,v[frequency,Q]]S[zarn.timestamp,v[timestamp,Q]]S[zarn.wildcard]",
    .input_count = 4,
    .inputs = normalizer_inputs,
    .output_count = 1,
    .outputs = normalizer_outputs,
    .orthogonal_type_count = 1,
    .orthogonal_types = normalizer_orthogonal,
};

registration g_registration = {&normalizer_spec, 0};

} // namespace

extern "C" int zarn_timestamp_normalizer_ep_register(void) { return g_registration.add(); }

extern "C" int zarn_timestamp_normalizer_ep_unregister(void) { return g_registration.remove(); }
