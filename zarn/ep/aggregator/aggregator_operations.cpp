// The operation table: each operation's name, its variants (opcode, cell
// type, argument types, the function that applies it) in the order
// resolution tries them, and the nature its cell field must carry.
// Adding an operation is a row here and its apply function.
#include <string.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

#define SQ "S[zarn.setval_q,v[is_set,?]v[value,q]]"
#define SBQ "S[zarn.setval_Q,v[is_set,?]v[value,Q]]"
#define SD "S[zarn.setval_d,v[is_set,?]v[value,d]]"
#define SBOOL "S[zarn.setval_bool,v[is_set,?]v[value,?]]"
#define SS "S[zarn.setval_s,v[is_set,?]v[value,s]]"
#define SB "S[zarn.setval_b,v[is_set,?]v[value,b]]"
#define AQ "S[zarn.avgval_q,v[count,q]v[total,q]]"
#define ABQ "S[zarn.avgval_Q,v[count,Q]v[total,Q]]"
#define AD "S[zarn.avgval_d,v[count,q]v[total,d]]"
#define MD "t[zarn.mm_delta]"
#define MN "t[zarn.mm_no_delta]"

const operation_variant k_end = {OP_END, NULL, NULL, apply_nothing};

const operation_variant v_count[] = {
    {OP_COUNT32, "L", NULL, apply_count32},
    {OP_COUNT64, "Q", NULL, apply_count64},
    k_end};
const operation_variant v_set[] = {
    {OP_COPY_SETVAL_S64, SQ, SQ, apply_copy_setval},
    {OP_SET_SETVAL_S64, SQ, "q", apply_set_setval},
    {OP_COPY_SETVAL_U64, SBQ, SBQ, apply_copy_setval},
    {OP_SET_SETVAL_U64, SBQ, "Q", apply_set_setval},
    {OP_COPY_SETVAL_DOUBLE, SD, SD, apply_copy_setval},
    {OP_SET_SETVAL_DOUBLE, SD, "d", apply_set_setval},
    {OP_COPY_SETVAL_BOOL, SBOOL, SBOOL, apply_copy_setval},
    {OP_SET_SETVAL_BOOL, SBOOL, "?", apply_set_setval},
    {OP_COPY_SETVAL_STRING, SS, SS, apply_copy_setval},
    {OP_SET_SETVAL_STRING, SS, "s", apply_set_setval},
    {OP_COPY_SETVAL_BLOB, SB, SB, apply_copy_setval},
    {OP_SET_SETVAL_BLOB, SB, "b", apply_set_setval},
    {OP_SET_S64, "q", "q", apply_set},
    {OP_SET_U64, "Q", "Q", apply_set},
    {OP_SET_DOUBLE, "d", "d", apply_set},
    {OP_SET_BOOL, "?", "?", apply_set},
    {OP_SET_STRING, "s", "s", apply_set},
    {OP_SET_BLOB, "b", "b", apply_set},
    {OP_SET_DEEP, "*", "*", apply_set_deep},
    k_end};
const operation_variant v_sum[] = {
    {OP_SUM_S64, "q", "q", apply_sum_int},
    {OP_SUM_U64, "Q", "Q", apply_sum_int},
    {OP_SUM_DOUBLE, "d", "d", apply_sum_double},
    k_end};
const operation_variant v_min[] = {
    {OP_MIN_SETVAL_S64, SQ, SQ, apply_min_setval_s64},
    {OP_MIN_S64, SQ, "q", apply_min_s64},
    {OP_MIN_SETVAL_U64, SBQ, SBQ, apply_min_setval_u64},
    {OP_MIN_U64, SBQ, "Q", apply_min_u64},
    {OP_MIN_SETVAL_DOUBLE, SD, SD, apply_min_setval_double},
    {OP_MIN_DOUBLE, SD, "d", apply_min_double},
    k_end};
const operation_variant v_max[] = {
    {OP_MAX_SETVAL_S64, SQ, SQ, apply_max_setval_s64},
    {OP_MAX_S64, SQ, "q", apply_max_s64},
    {OP_MAX_SETVAL_U64, SBQ, SBQ, apply_max_setval_u64},
    {OP_MAX_U64, SBQ, "Q", apply_max_u64},
    {OP_MAX_SETVAL_DOUBLE, SD, SD, apply_max_setval_double},
    {OP_MAX_DOUBLE, SD, "d", apply_max_double},
    k_end};
const operation_variant v_avg[] = {
    {OP_AVG_MERGE_S64, AQ, AQ, apply_avg_merge_int},
    {OP_AVG_S64, AQ, "q", apply_avg_int},
    {OP_AVG_MERGE_U64, ABQ, ABQ, apply_avg_merge_int},
    {OP_AVG_U64, ABQ, "Q", apply_avg_int},
    {OP_AVG_MERGE_DOUBLE, AD, AD, apply_avg_merge_double},
    {OP_AVG_DOUBLE, AD, "d", apply_avg_double},
    k_end};
const operation_variant v_clear[] = {{OP_CLEAR, "*", NULL, apply_nothing}, k_end};
const operation_variant v_delete[] = {{OP_DELETE, "*", "?", apply_delete}, k_end};
const operation_variant v_reset[] = {{OP_RESET, NULL, NULL, apply_reset}, k_end};
// sendtoself, aggregate and address_resolve resolve their arguments
// themselves.
const operation_variant v_sendtoself[] = {{OP_SENDTOSELF, NULL, NULL, apply_sendtoself}, k_end};
const operation_variant v_snapshot[] = {{OP_SNAPSHOT, NULL, NULL, apply_snapshot}, k_end};
const operation_variant v_aggregate[] = {{OP_AGGREGATE, "*", NULL, apply_aggregate}, k_end};
const operation_variant v_stop_dispatch[] = {{OP_STOP_DISPATCH, NULL, NULL, apply_stop_dispatch}, k_end};
const operation_variant v_mm_update[] = {
    {OP_MM_UPDATE, MD, "Q,Q,Q,Q,Q,s", apply_mm_update},
    {OP_MM_UPDATE, MN, "Q,Q,Q,Q,Q,s", apply_mm_update},
    k_end};
const operation_variant v_mm_delta[] = {
    {OP_MM_DELTA, MD, MD, apply_mm_delta},
    {OP_MM_DELTA, MN, MD, apply_mm_delta},
    k_end};
const operation_variant v_mm_clone[] = {
    {OP_MM_CLONE, MD, "Q,Q", apply_mm_clone},
    {OP_MM_CLONE, MN, "Q,Q", apply_mm_clone},
    k_end};
const operation_variant v_mm_clear[] = {
    {OP_MM_CLEAR, MD, "Q", apply_mm_clear},
    {OP_MM_CLEAR_WITH_PARENT, MD, "Q,Q", apply_mm_clear_with_parent},
    {OP_MM_CLEAR, MN, "Q", apply_mm_clear},
    {OP_MM_CLEAR_WITH_PARENT, MN, "Q,Q", apply_mm_clear_with_parent},
    k_end};
const operation_variant v_mm_delete[] = {
    {OP_MM_DELETE, MD, "Q", apply_mm_delete},
    {OP_MM_DELETE, MN, "Q", apply_mm_delete},
    k_end};
const operation_variant v_echo[] = {{OP_ECHO, NULL, NULL, apply_echo}, k_end};
// The incoming table chooses between the two (resolution).
const operation_variant v_address_resolve[] = {
    {OP_MIRROR_RESOLVE, "*", NULL, apply_mirror_resolve},
    {OP_MIRROR_COPY, "*", NULL, apply_mirror_copy},
    k_end};

const operation k_operations[] = {
    {"count", K_COUNT, v_count, "t[zarn.SUM]"},
    {"set", K_SET, v_set, "t[zarn.SET]"},
    {"sum", K_SUM, v_sum, "t[zarn.SUM]"},
    {"min", K_MIN, v_min, "t[zarn.MIN]"},
    {"max", K_MAX, v_max, "t[zarn.MAX]"},
    {"avg", K_AVG, v_avg, "t[zarn.AVG]"},
    {"clear", K_CLEAR, v_clear, NULL},
    {"delete", K_DELETE, v_delete, NULL},
    {"reset", K_RESET, v_reset, NULL},
    {"sendtoself", K_SENDTOSELF, v_sendtoself, NULL},
    {"snapshot", K_SNAPSHOT, v_snapshot, NULL},
    {"aggregate", K_AGGREGATE, v_aggregate, NULL},
    {"stop_dispatch", K_STOP_DISPATCH, v_stop_dispatch, NULL},
    {"mm_update", K_MM_UPDATE, v_mm_update, NULL},
    {"mm_delta", K_MM_DELTA, v_mm_delta, NULL},
    {"mm_clone", K_MM_CLONE, v_mm_clone, NULL},
    {"mm_clear", K_MM_CLEAR, v_mm_clear, NULL},
    {"mm_delete", K_MM_DELETE, v_mm_delete, NULL},
    {"echo", K_ECHO, v_echo, NULL},
    {"address_resolve", K_ADDRESS_RESOLVE, v_address_resolve, NULL},
};

// The apply function of every opcode, from the rows (opcodes in no row,
// such as OP_NOTHING, do nothing).
struct apply_table {
    op_apply fn[OPCODE_LIMIT];
    apply_table()
    {
        for (op_apply &f : fn)
            f = apply_nothing;
        for (const operation &op : k_operations)
            for (const operation_variant *v = op.variants; v->opcode; v++)
                fn[v->opcode] = v->apply;
    }
};

const apply_table k_apply;

void declare_text(zarn_ep_inst *inst, const char *text)
{
    if (!text || !strcmp(text, "*"))
        return;
    const char *p = text;
    while (*p) {
        const char *e = strchr(p, ',');
        // A variant text is a type or a "," separated list of builtin
        // letters and references without commas of their own.
        size_t len = e && !strchr(p, '[') ? (size_t)(e - p) : strlen(p);
        char piece[256];
        if (len >= sizeof piece)
            return;
        memcpy(piece, p, len);
        piece[len] = 0;
        zarn_type *t;
        parse_text(inst, piece, &t);
        p += len;
        if (*p == ',')
            p++;
    }
}

} // namespace

const operation *find_operation(const char *name)
{
    for (const operation &op : k_operations)
        if (!strcmp(op.name, name))
            return &op;
    return NULL;
}

op_apply apply_of(int opcode)
{
    return opcode >= 0 && opcode < OPCODE_LIMIT ? k_apply.fn[opcode] : apply_nothing;
}

uint32_t split_types(const char *text, const char *start[8], size_t len[8])
{
    uint32_t n = 0;
    if (!text)
        return 0;
    const char *p = text, *s = text;
    int depth = 0;
    for (;; p++) {
        if (*p == '[')
            depth++;
        else if (*p == ']')
            depth--;
        else if ((*p == ',' && depth == 0) || !*p) {
            if (n < 8) {
                start[n] = s;
                len[n] = (size_t)(p - s);
            }
            n++;
            s = p + 1;
            if (!*p)
                break;
        }
    }
    return n;
}

void declare_variant_types(zarn_ep_inst *inst)
{
    for (const operation &op : k_operations)
        for (const operation_variant *v = op.variants; v->opcode; v++) {
            declare_text(inst, v->cell);
            const char *s[8];
            size_t l[8];
            uint32_t n = split_types(v->args, s, l);
            for (uint32_t i = 0; i < n && i < 8; i++) {
                char piece[256];
                if (l[i] < sizeof piece) {
                    memcpy(piece, s[i], l[i]);
                    piece[l[i]] = 0;
                    declare_text(inst, piece);
                }
            }
        }
}

} // namespace zarn_agg
