/* Expression language: tree, parser, resolution and evaluation. */
#ifndef ZARN_EXPR_H
#define ZARN_EXPR_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zarn_event;

/* Operation numbers.  Nodes made by the parser, by resolution or by the
 * constructors below; shapes (leaf, text, unary, pair, list, call) decide
 * what a node owns. */
enum zarn_expr_op {
    ZARN_EXPR_ULIT = 0,          /* leaf: unsigned literal, a:b = low:high */
    ZARN_EXPR_SLIT = 1,          /* leaf: signed literal */
    ZARN_EXPR_STRING = 2,        /* text: a length, b bytes + NUL */
    ZARN_EXPR_IDENT = 3,         /* text: a length, b name + NUL */
    ZARN_EXPR_TYPE = 4,          /* leaf: a the zarn_ident of the type */
    ZARN_EXPR_LIST = 5,          /* list: a first element (op 62) or NULL */
    ZARN_EXPR_CALL = 6,          /* call: a callee, b first argument element */
    ZARN_EXPR_INDEX = 7,         /* call: a operand, b first index element */
    ZARN_EXPR_ARRAY_ELEM = 8,    /* pair: fixed-array element */
    ZARN_EXPR_DYNARRAY_ELEM = 9, /* pair: dynamic-array element */
    ZARN_EXPR_DICT_LOOKUP = 10,  /* call: dict element, looked up */
    ZARN_EXPR_DICT_GET = 11,     /* call: dict element, looked up or created */
    ZARN_EXPR_DICT_DELETE = 12,  /* call: dict element, deleted */
    ZARN_EXPR_FIELD = 13,        /* pair: a struct, b name (3) or attr ref (63) */
    ZARN_EXPR_CAST = 14,         /* pair: a operand, b type literal / NULL */
    ZARN_EXPR_ADD = 15,
    ZARN_EXPR_SUB = 16,
    ZARN_EXPR_MUL = 17,
    ZARN_EXPR_DIV = 18,
    ZARN_EXPR_MOD = 19,
    ZARN_EXPR_IADD = 20,
    ZARN_EXPR_ISUB = 21,
    ZARN_EXPR_FADD = 22,
    ZARN_EXPR_FSUB = 23,
    ZARN_EXPR_UMUL = 24,
    ZARN_EXPR_UDIV = 25,
    ZARN_EXPR_UMOD = 26,
    ZARN_EXPR_SMUL = 27,
    ZARN_EXPR_SDIV = 28,
    ZARN_EXPR_SMOD = 29,
    ZARN_EXPR_FMUL = 30,
    ZARN_EXPR_FDIV = 31,
    ZARN_EXPR_UNUSED32 = 32,     /* never made */
    ZARN_EXPR_EQ = 33,
    ZARN_EXPR_NE = 34,
    ZARN_EXPR_LT = 35,
    ZARN_EXPR_LE = 36,
    ZARN_EXPR_GT = 37,
    ZARN_EXPR_GE = 38,
    ZARN_EXPR_STR_EQ = 39,
    ZARN_EXPR_STR_NE = 40,
    ZARN_EXPR_INT_EQ = 41,
    ZARN_EXPR_INT_NE = 42,
    ZARN_EXPR_ULT = 43,
    ZARN_EXPR_ULE = 44,
    ZARN_EXPR_UGT = 45,
    ZARN_EXPR_UGE = 46,
    ZARN_EXPR_SLT = 47,
    ZARN_EXPR_SLE = 48,
    ZARN_EXPR_SGT = 49,
    ZARN_EXPR_SGE = 50,
    ZARN_EXPR_BAND = 51,
    ZARN_EXPR_BXOR = 52,
    ZARN_EXPR_BOR = 53,
    ZARN_EXPR_LAND = 54,
    ZARN_EXPR_LOR = 55,
    ZARN_EXPR_COND = 56,         /* pair: a condition, b branches (57) */
    ZARN_EXPR_BRANCHES = 57,     /* pair: a when true, b when false */
    ZARN_EXPR_COMMA = 58,        /* pair: only while a bracket is parsed */
    ZARN_EXPR_NEG = 59,          /* unary */
    ZARN_EXPR_NOT = 60,          /* unary */
    ZARN_EXPR_COMPL = 61,        /* unary */
    ZARN_EXPR_ELEMENT = 62,      /* unary: a expression, b next element */
    ZARN_EXPR_ATTR = 63,         /* leaf: a the zarn_attr */
    ZARN_EXPR_NSLEVEL = 64,      /* leaf: a the zarn_ident of the level */
    ZARN_EXPR_VAR = 65,          /* leaf: a the storage address */
    ZARN_EXPR_ARG = 66,          /* leaf: a index N - 1, b 0 */
    ZARN_EXPR_TYPENAME = 67,     /* leaf: a argument index; type s */
    ZARN_EXPR_BUCKET_U = 68,
    ZARN_EXPR_BUCKET_S = 69,
    ZARN_EXPR_BUCKET_LOG2_U = 70,
    ZARN_EXPR_BUCKET_LOG2_S = 71,
    ZARN_EXPR_BUCKET_LOG10_U = 72,
    ZARN_EXPR_BUCKET_LOG10_S = 73,
    ZARN_EXPR_MM_GEN = 74,       /* unary */
    ZARN_EXPR_MM_SYM_RESOLVE = 75, /* call: a NULL, b the arguments */
    ZARN_EXPR_FLATTEN = 76,      /* unary, no type */
    ZARN_EXPR_UNSET = 77,        /* leaf */
    ZARN_EXPR_NORMALIZE_STACK = 78, /* unary */
    ZARN_EXPR_MINMAX = 79,       /* call: a NULL, b the three arguments */
    ZARN_EXPR_OP_COUNT = 80
};

/* One tree node.  `a` and `b` are pointer-sized words (32-bit on i386). */
typedef struct zarn_expr {
    uint32_t op;
    struct zarn_type *type;
    uintptr_t a;
    uintptr_t b;
} zarn_expr;

/* Integer literals keep their 64-bit value split: low word in `a`, high
 * word in `b`, on every ABI. */
static inline uint64_t zarn_expr_lit_value(const zarn_expr *e)
{
    return (uint64_t)(uint32_t)e->a | ((uint64_t)(uint32_t)e->b << 32);
}

static inline void zarn_expr_lit_set(zarn_expr *e, uint64_t v)
{
    e->a = (uintptr_t)(uint32_t)v;
    e->b = (uintptr_t)(uint32_t)(v >> 32);
}

/* Accessors for the pointer words. */
#define ZARN_EXPR_A(e) ((zarn_expr *)(e)->a)
#define ZARN_EXPR_B(e) ((zarn_expr *)(e)->b)

/* Parser and constructors. */
int zarn_expr_parse(struct zarn_value_context *ctx, const char **cursor, zarn_expr **out);
int zarn_expr_list_parse(struct zarn_value_context *ctx, const char **cursor, zarn_expr **out);
int zarn_expr_var(struct zarn_value_context *ctx, struct zarn_type *type, void *addr, zarn_expr **out);
int zarn_expr_arg(struct zarn_value_context *ctx, struct zarn_type *type, uint32_t index, zarn_expr **out);
int zarn_expr_unset(struct zarn_value_context *ctx, struct zarn_type *type, zarn_expr **out);
int zarn_expr_field(struct zarn_value_context *ctx, zarn_expr *expr, struct zarn_attr *attr, zarn_expr **out);
zarn_expr *zarn_expr_new_list(struct zarn_allocator *allocator);
zarn_expr *zarn_expr_new_element(struct zarn_allocator *allocator, zarn_expr *expr);
void zarn_expr_free(struct zarn_allocator *allocator, zarn_expr *tree);
zarn_expr *zarn_expr_copy(struct zarn_allocator *allocator, const zarn_expr *tree);
int zarn_expr_same(const zarn_expr *x, const zarn_expr *y);

/* Resolution. */
zarn_expr *zarn_expr_resolve(struct zarn_value_context *ctx, zarn_expr *tree);
int zarn_expr_cast(struct zarn_value_context *ctx, zarn_expr *tree, struct zarn_type *type, zarn_expr **out);
zarn_expr *zarn_expr_resolve_for_type(struct zarn_value_context *ctx, zarn_expr *tree, struct zarn_type *type);
int zarn_expr_symresolve(struct zarn_value_context *ctx, zarn_expr *stack, zarn_expr *generation,
                         zarn_expr *address_space, struct zarn_type *elem_type, zarn_expr **out);

/* Evaluation. */
typedef struct zarn_expr_tmp_array {
    struct zarn_type *type; /* the dynamic-array type */
    zarn_dynarray *array;   /* the array object */
} zarn_expr_tmp_array;

typedef struct zarn_expr_tmp_chunk {
    struct zarn_expr_tmp_chunk *next;
    uint32_t used;
    uint32_t capacity;
    zarn_expr_tmp_array *entries;
} zarn_expr_tmp_chunk;

typedef struct zarn_expr_eval_context zarn_expr_eval_context;

typedef int (*zarn_expr_mm_gen_fn)(zarn_expr_eval_context *ctx, uint64_t operand, struct zarn_slot *slot);
typedef int (*zarn_expr_mm_sym_resolve_fn)(zarn_expr_eval_context *ctx, zarn_dynarray *stack, uint64_t generation,
                                           uint64_t address_space, struct zarn_type *result_type,
                                           zarn_dynarray *result);

struct zarn_expr_eval_context {
    struct zarn_allocator *allocator;
    zarn_expr_tmp_chunk *tmp_arrays; /* newest chunk first */
    uint32_t tmp_blobs_cap;
    uint32_t tmp_blobs_count;
    zarn_blob *tmp_blobs;
    const struct zarn_event *event_types; /* {n, types} */
    void **args;                          /* one value pointer per event type */
    void *cb_data;
    zarn_expr_mm_gen_fn mm_gen_cb;
    zarn_expr_mm_sym_resolve_fn mm_sym_resolve_cb;
};

int zarn_expr_eval_value(zarn_expr_eval_context *ctx, const zarn_expr *tree, struct zarn_slot *slot);
int zarn_expr_eval_addr(zarn_expr_eval_context *ctx, const zarn_expr *tree, struct zarn_slot *slot);
int zarn_tmp_dynarray_new(zarn_expr_eval_context *ctx, struct zarn_type *type, zarn_dynarray **out);
int zarn_tmp_blob_new(zarn_expr_eval_context *ctx, const zarn_blob *blob);
int zarn_tmp_string_new(zarn_expr_eval_context *ctx, char *text);
int zarn_tmp_blob_persist(zarn_expr_eval_context *ctx, zarn_blob *blob);
int zarn_tmp_string_persist(zarn_expr_eval_context *ctx, char **text);
void zarn_tmp_dynarray_clean(zarn_expr_eval_context *ctx);
void zarn_tmp_blob_clean(zarn_expr_eval_context *ctx);
void zarn_expr_eval_context_delete(zarn_expr_eval_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
