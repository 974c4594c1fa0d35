// system_info: the workarea (a zarn_sysinfo record) as one event when the
// instance starts and again for every snapshot request it receives.
#include <stddef.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_sysinfo.h>

using namespace zarn_ep_kit;

namespace {

struct system_info_state {
    uint32_t seen;
    zarn_event_action_list_handle out;
};

zarn_sysinfo *record_of(zarn_ep_inst *inst) { return static_cast<zarn_sysinfo *>(zarn_ep_inst_workarea(inst)); }

void emit(zarn_ep_inst *inst)
{
    void *data[1] = {record_of(inst)};
    zarn_dispatch_event(&private_of<system_info_state>(inst)->out, data);
}

void snapshot_handler(zarn_event_action_info *info, void **) { emit(info->inst); }

int system_info_create(zarn_ep_inst *inst)
{
    // The record is handed out as the workarea itself.
    if (!inst->workarea || inst->workarea_type->size != sizeof(zarn_sysinfo))
        return ZARN_ERR_LOGIC;
    system_info_state *st = private_new<system_info_state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    st->seen = inst->instrument->change_count - 1;
    return 0;
}

void system_info_delete(zarn_ep_inst *inst)
{
    system_info_state *st = private_of<system_info_state>(inst);
    if (!st)
        return;
    zarn_event_action_list_release(&st->out);
    private_delete(inst);
}

int system_info_start(zarn_ep_inst *inst)
{
    zarn_ep_inst_state_started(inst);
    // A snapshot on its source's thread may be reading the texts of the
    // start before, so a restart keeps them and fills only the missing.
    zarn_sysinfo *rec = record_of(inst);
    if (!rec->sysname || !rec->release || !rec->version) {
        zarn_sysinfo fresh = *rec;
        zarn_sysinfo_get(&fresh);
        char **have[] = {&rec->sysname, &rec->release, &rec->version};
        char **got[] = {&fresh.sysname, &fresh.release, &fresh.version};
        for (int k = 0; k < 3; k++) {
            if (!*have[k]) {
                *have[k] = *got[k];
                *got[k] = NULL;
            }
        }
        zarn_sysinfo_free(&fresh);
    }
    emit(inst);
    return 0;
}

int system_info_refresh(zarn_ep_inst *inst)
{
    system_info_state *st = private_of<system_info_state>(inst);
    return zarn_ep_inst_refresh_outputs(inst, &st->seen, &st->out, 1);
}

const char *const snapshot_types[] = {"t[system_info.snapshot]"};
const zarn_ep_input system_info_inputs[] = {{1, snapshot_types, snapshot_handler}};
const zarn_ep_output system_info_outputs[] = {{"t[system_info.workarea]", 0, 0}};

zarn_ep_spec system_info_spec = {
    .name = "system_info",
    .create = system_info_create,
    .delete_ = system_info_delete,
    .start = system_info_start,
    .get_sink_event_actions = sink_actions,
    .refresh_output_event_actions = system_info_refresh,
    .types = "S[zarn.wildcard]S[system_info.snapshot]S[sysinfo_row,k[key,s]v[value,s]]"
             "S[system_info.workarea,v[sysname,s]v[release,s]v[version,s]"
             "v[properties,D[t[sysinfo_row]]]]",
    .workarea = "t[system_info.workarea]",
    .input_count = 1,
    .inputs = system_info_inputs,
    .output_count = 1,
    .outputs = system_info_outputs,
};

registration g_registration = {&system_info_spec, 0};

} // namespace

extern "C" int sysinfo_cfg_register(void) { return g_registration.add(); }

extern "C" int sysinfo_cfg_unregister(void) { return g_registration.remove(); }
