// The aggregator's settings: del_tables, del_actions, add_types,
// add_tables and add_actions, applied in that order at creation and on
// every settings update; each failure stops the application with one
// message naming its cause, except a malformed del_actions element, which
// stops it with no message.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

uint32_t array_count(zarn_ep_inst *inst, const char *name, zarn_type **dyntype, zarn_dynarray **arr)
{
    *arr = static_cast<zarn_dynarray *>(zarn_ep_kit::member(inst, name));
    zarn_attr *at = zarn_type_attr_by_name(inst->workarea_type, name);
    *dyntype = at && at->ident && at->ident->children ? at->ident->children->type : NULL;
    return *arr && *dyntype ? (*arr)->count : 0;
}

const char *text_at(zarn_dynarray *arr, zarn_type *dyntype, uint32_t i)
{
    void *p = NULL;
    if (zarn_vm_dynarray_elem_get(arr, dyntype, i, &p) != 0 || !p)
        return "";
    char *s;
    memcpy(&s, p, sizeof s);
    return s ? s : "";
}

// The five texts of element i of an a[a[s]] setting; false unless it has
// exactly five.
bool five_texts(zarn_dynarray *arr, zarn_type *dyntype, uint32_t i, const char *out[5], size_t *len)
{
    void *p = NULL;
    *len = 0;
    if (zarn_vm_dynarray_elem_get(arr, dyntype, i, &p) != 0 || !p)
        return false;
    zarn_dynarray *inner = static_cast<zarn_dynarray *>(p);
    *len = inner->count;
    if (inner->count != 5)
        return false;
    zarn_type *d = zarn_type_look_through(dyntype);
    zarn_type *it = d && d->base ? d->base->type : NULL;
    for (uint32_t k = 0; k < 5; k++)
        out[k] = text_at(inner, it, k);
    return true;
}

int delete_tables(zarn_ep_inst *inst, bool trace)
{
    zarn_type *dt;
    zarn_dynarray *arr;
    uint32_t n = array_count(inst, "del_tables", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *text = text_at(arr, dt, i);
        if (trace)
            fprintf(stderr, "Delete table <%s>\n", text);
        zarn_type *t;
        int rc;
        if ((rc = parse_text(inst, text, &t)) != 0) {
            zarn_error_set(NULL, rc, "Invalid type for table delete <%s>", text);
            return rc;
        }
        if ((rc = zarn_aggregator_ep_table_delete(inst, t)) != 0) {
            zarn_error_set(NULL, rc, "Table delete failed <%s>", text);
            return rc;
        }
    }
    return 0;
}

int delete_actions(zarn_ep_inst *inst, bool trace)
{
    zarn_type *dt;
    zarn_dynarray *arr;
    uint32_t n = array_count(inst, "del_actions", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *w[5];
        size_t len;
        // Unlike add_actions, a malformed element here fails silently.
        if (!five_texts(arr, dt, i, w, &len))
            return ZARN_ERR_LOGIC;
        if (trace)
            fprintf(stderr, "Action delete <%s> <%s> <%s> <%s> <%s>\n", w[0], w[1], w[2], w[3], w[4]);
        int rc = zarn_aggregator_ep_action_del(inst, w[0], w[1], w[2], w[3], w[4]);
        if (rc != 0) {
            zarn_error_set(NULL, rc, "Action delete failed <%s> <%s> <%s> <%s> <%s>", w[0], w[1], w[2],
                           w[3], w[4]);
            return rc;
        }
    }
    return 0;
}

int add_types(zarn_ep_inst *inst, bool trace)
{
    zarn_type *dt;
    zarn_dynarray *arr;
    uint32_t n = array_count(inst, "add_types", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *text = text_at(arr, dt, i);
        if (trace)
            fprintf(stderr, "Add type <%s>\n", text);
        zarn_type *t;
        int rc = parse_text(inst, text, &t);
        if (rc != 0) {
            zarn_error_set(NULL, rc, "Add type failed <%s>", text);
            return rc;
        }
    }
    return 0;
}

int add_tables(zarn_ep_inst *inst, bool trace)
{
    zarn_type *dt;
    zarn_dynarray *arr;
    uint32_t n = array_count(inst, "add_tables", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *text = text_at(arr, dt, i);
        if (trace)
            fprintf(stderr, "Table add <%s>\n", text);
        zarn_type *t;
        int rc;
        if ((rc = parse_text(inst, text, &t)) != 0) {
            zarn_error_set(NULL, rc, "Invalid type for table add <%s>", text);
            return rc;
        }
        if ((rc = zarn_aggregator_ep_table_create(inst, t)) != 0) {
            zarn_error_set(NULL, rc, "Table add failed <%s>", text);
            return rc;
        }
    }
    return 0;
}

int add_actions(zarn_ep_inst *inst, bool trace)
{
    zarn_type *dt;
    zarn_dynarray *arr;
    uint32_t n = array_count(inst, "add_actions", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *w[5];
        size_t len;
        if (!five_texts(arr, dt, i, w, &len)) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "add_actions.length = %zu", len);
            return ZARN_ERR_LOGIC;
        }
        if (trace)
            fprintf(stderr, "Action add: <%s> <%s> <%s> <%s> <%s>\n", w[0], w[1], w[2], w[3], w[4]);
        int rc = zarn_aggregator_ep_action_add(inst, w[0], w[1], w[2], w[3], w[4]);
        if (rc != 0) {
            zarn_error_set(NULL, rc, "Action add failed: <%s> <%s> <%s> <%s> <%s>", w[0], w[1], w[2],
                           w[3], w[4]);
            return rc;
        }
    }
    return 0;
}

} // namespace

int apply_settings(zarn_ep_inst *inst)
{
    if (!inst->workarea)
        return 0;
    bool trace = (zarn_aggregator_debug & 2) != 0;
    int rc;
    if ((rc = delete_tables(inst, trace)) != 0 || (rc = delete_actions(inst, trace)) != 0 ||
        (rc = add_types(inst, trace)) != 0 || (rc = add_tables(inst, trace)) != 0)
        return rc;
    return add_actions(inst, trace);
}

// Every update starts from an empty workarea: only the settings it names
// are applied.
int update_settings(zarn_ep_inst *inst, uint32_t count, const zarn_ep_setting *settings)
{
    if (!inst->workarea)
        return ZARN_ERR_LOGIC;
    // Before the workarea changes: the changes below wait for a paused
    // owner, and another update may run while they do.
    if (inst->state != ZARN_EP_STOPPED)
        settle_owner(inst);
    zarn_value_clear(inst->workarea);
    zarn_allocator *wa = zarn_type_allocator(inst->workarea_type);
    for (uint32_t i = 0; i < count; i++) {
        int rc = zarn_value_store(inst->workarea_type, zarn_value_data(inst->workarea), settings[i].name,
                                  &settings[i].value, wa);
        if (rc != 0)
            return rc;
    }
    return apply_settings(inst);
}

} // namespace zarn_agg
