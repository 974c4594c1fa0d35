// Plain-text printers of processor records, instruments, instances and one
// event value, for a person reading a dump.
#include <stdio.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_dump.h>

namespace {

const char *nz(const char *s) { return s ? s : "(null)"; }

const char *type_text(const zarn_type *t) { return t ? nz(t->text) : "(null)"; }

void print_event_lines(const zarn_event *ev)
{
    if (!ev || ev->n == 0) {
        printf("event:\t\t\t\t%s\n", "(null)");
        return;
    }
    printf("event:\t\t\t\t%s\n", type_text(ev->types[0]));
    for (uint32_t i = 1; i < ev->n; i++)
        printf("\t\t%s\n", type_text(ev->types[i]));
}

} // namespace

extern "C" {

int zarn_event_data_print(zarn_type *type, const void *value)
{
    if (!type) {
        fputs("(...)\n", stdout);
        return 0;
    }
    zarn_value_print_options o = {0, 1, 0, -1, 0};
    fputc('(', stdout);
    zarn_value_print(stdout, nullptr, type, value, &o);
    fputs(")\n", stdout);
    return 0;
}

int zarn_ep_spec_print(const zarn_ep_spec *spec, unsigned flags)
{
    if (!spec)
        return 1;
    printf("namespace:\t\t\t%s\n", nz(spec->name));
    if (flags & 4) {
        printf("inst_create hook:\t\t%p\n", (void *)spec->create);
        printf("inst_delete hook:\t\t%p\n", (void *)spec->delete_);
        printf("start hook:\t\t\t%p\n", (void *)spec->start);
        printf("stop hook:\t\t\t%p\n", (void *)spec->stop);
    }
    printf("types string:                   %s\n", nz(spec->types));
    printf("workarea vt string:\t\t%s\n\n", nz(spec->workarea));
    printf("%u input events\n", spec->input_count);
    if (flags & 1)
        for (uint32_t i = 0; i < spec->input_count; i++)
            printf("%-3u vt string:    %s\n", i,
                   spec->inputs[i].n && spec->inputs[i].types ? nz(spec->inputs[i].types[0])
                                                              : "(null)");
    printf("\n%u output orthogonal data types\n", spec->orthogonal_type_count);
    if (flags & 2) {
        for (uint32_t i = 0; i < spec->orthogonal_type_count; i++)
            printf("%-3u vt string:    %s\n", i, nz(spec->orthogonal_types[i]));
        printf("\n%u output orthogonal data sets\n", spec->od_set_count);
        for (uint32_t i = 0; i < spec->od_set_count; i++) {
            printf("%d: (", (int)i);
            for (uint32_t j = 0; j < spec->od_sets[i].n; j++)
                printf(j ? " %d" : "%d", (int)spec->od_sets[i].indices[j]);
            printf(")\n");
        }
        printf("\n%u output events\n", spec->output_count);
        for (uint32_t i = 0; i < spec->output_count; i++) {
            if (spec->od_set_count)
                printf("od_set: %d      vt string:    %s\n", (int)spec->outputs[i].od_set,
                       nz(spec->outputs[i].type));
            else
                printf("vt string:    %s\n", nz(spec->outputs[i].type));
        }
    } else {
        printf("\n%u output orthogonal data sets\n", spec->od_set_count);
        printf("\n%u output events\n", spec->output_count);
    }
    printf("\n\n");
    return 0;
}

int zarn_ep_spec_print_all(unsigned flags)
{
    printf("\n\nAvailable instruments\n------------------------\n");
    zarn_lock();
    void *it;
    for (zarn_ep_spec *s = zarn_ep_spec_iter_first(&it); s; s = zarn_ep_spec_iter_next(&it)) {
        // The iterator is already past s, so a failed fill may unlink it.
        if (zarn_ep_spec_complete(s) != 0)
            continue;
        zarn_ep_spec_print(s, flags);
        printf("=======================================\n\n");
    }
    zarn_unlock();
    return 0;
}

int zarn_instrument_print(zarn_instrument *ins, unsigned flags, int locked)
{
    if (!ins)
        return 1;
    printf("==== Session ==================\n\nSession:                        %p\n"
           "Session name:\t\t\t%s\n",
           (void *)ins, nz(ins->name));
    if (!locked)
        zarn_lock();
    uint32_t n = 0;
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next)
        n++;
    if (!locked)
        zarn_unlock();
    printf("%u instance%s\n\n", n, n == 1 ? "" : "s");
    return 0;
}

int zarn_instrument_print_all(unsigned flags)
{
    printf("\n\nAvailable sessions\n-------------------\n");
    zarn_lock();
    void *it;
    for (zarn_instrument *i = zarn_instrument_iter_first(&it); i; i = zarn_instrument_iter_next(&it))
        zarn_instrument_print(i, flags, 1);
    zarn_unlock();
    return 0;
}

int zarn_ep_inst_print(zarn_ep_inst *inst, unsigned flags, int locked)
{
    if (!inst)
        return 1;
    printf("==== Instance ==================\n\nInstance:\t\t\t%p\n", (void *)inst);
    printf("Specification name:\t\t%s\n", inst->spec ? nz(inst->spec->name) : "(null)");
    printf("Workarea data:\t\t\t%p\n", (void *)inst->workarea);
    printf("Sources:\t\t\t");
    if (!locked)
        zarn_lock();
    for (zarn_ep_conn *c = inst->incoming; c; c = c->in_next)
        printf("%p(%s) ", (void *)c->source,
               c->source && c->source->spec ? nz(c->source->spec->name) : "None");
    printf("\nSinks:\t\t\t\t");
    for (zarn_ep_conn *c = inst->outgoing; c; c = c->out_next)
        printf("%p(%s) ", (void *)c->sink,
               c->sink && c->sink->spec ? nz(c->sink->spec->name) : "None");
    uint32_t n = inst->action_infos.count;
    if (n == 1)
        printf("\n1 input event\n");
    else
        printf("\n%u input events\n", n);
    for (uint32_t i = 0; i < n; i++) {
        zarn_event_action_info *info = inst->action_infos.array[i];
        if (!info)
            continue;
        print_event_lines(info->event);
        if (!info->handle)
            continue;
        zarn_event_action_list_handle h;
        zarn_event_action_list *list;
        int st = zarn_event_action_list_read_lock(&info->handle, &h, &list);
        if (st) {
            if (!locked)
                zarn_unlock();
            return st;
        }
        if (!list)
            continue;
        printf("\t\t(");
        for (uint32_t j = 0; j < list->count; j++)
            printf(j ? ",%p" : "%p", (void *)list->actions[j].callback);
        printf(")\n");
        zarn_event_action_list_read_unlock(h);
    }
    if (flags & 2) {
        uint32_t m = inst->enabled_outputs.count;
        if (m == 1)
            printf("\n1 enabled output event\n");
        else
            printf("\n%u enabled output events\n", m);
        for (uint32_t i = 0; i < m; i++)
            print_event_lines(inst->enabled_outputs.array[i].event);
        if (!locked)
            zarn_unlock();
        printf("\n");
    } else if (!locked) {
        zarn_unlock();
    }
    return 0;
}

int zarn_ep_inst_print_all(zarn_instrument *ins, unsigned flags)
{
    if (!ins)
        return 1;
    printf("\n\nAvailable instances\n-------------------\n");
    zarn_lock();
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next) {
        zarn_ep_inst_print(i, flags, 1);
        printf("=======================================\n\n");
    }
    zarn_unlock();
    return 0;
}

int zarn_ep_inst_print_chain(zarn_ep_inst *inst, unsigned flags, int locked)
{
    printf("\n\nInstance chain, starting at %p(%s)\n\n", (void *)inst,
           inst->spec ? nz(inst->spec->name) : "None");
    if (!locked)
        zarn_lock();
    zarn_ep_inst_print(inst, flags, 1);
    for (zarn_ep_conn *c = inst->incoming; c; c = c->in_next)
        if (c->source)
            zarn_ep_inst_print_chain(c->source, flags, 1);
    if (!locked)
        zarn_unlock();
    return 0;
}

} // extern "C"
