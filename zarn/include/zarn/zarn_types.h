/* Types, namespaces, type-description strings, values and dictionaries. */
#ifndef ZARN_TYPES_H
#define ZARN_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_array.h>
#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zarn_expr;
struct zarn_ep_inst;

typedef struct zarn_namespace zarn_namespace;
typedef struct zarn_ident zarn_ident;
typedef struct zarn_type zarn_type;
typedef struct zarn_attr zarn_attr;
typedef struct zarn_nature_node zarn_nature_node;
typedef struct zarn_value_context zarn_value_context;

/* Type kinds. */
enum {
    ZARN_KIND_C8 = 0,       /* c */
    ZARN_KIND_U8 = 1,       /* C */
    ZARN_KIND_S16 = 2,      /* h */
    ZARN_KIND_U16 = 3,      /* H */
    ZARN_KIND_S32 = 4,      /* i */
    ZARN_KIND_U32 = 5,      /* I */
    ZARN_KIND_LONG = 6,     /* l (32-bit) */
    ZARN_KIND_ULONG = 7,    /* L (32-bit) */
    ZARN_KIND_S64 = 8,      /* q */
    ZARN_KIND_U64 = 9,      /* Q */
    ZARN_KIND_STRING = 10,  /* s */
    ZARN_KIND_BLOB = 11,    /* b */
    ZARN_KIND_DICT = 12,    /* D[T] */
    ZARN_KIND_BOOL = 13,    /* ? */
    ZARN_KIND_RESERVED = 14, /* Y */
    ZARN_KIND_FLOAT = 15,   /* f */
    ZARN_KIND_DOUBLE = 16,  /* d */
    ZARN_KIND_NATURE = 17,  /* N[...] */
    ZARN_KIND_STRUCT = 18,  /* S[...] */
    ZARN_KIND_FIXARRAY = 19, /* a[T,N] */
    ZARN_KIND_DYNARRAY = 20, /* a[T] */
    ZARN_KIND_TYPEDEF = 21, /* T[...] */
    ZARN_KIND_INSTANCE = 22, /* P[...] */
    ZARN_KIND_FILTER = 23   /* F[expr] */
};

/* Attribute kinds. */
enum {
    ZARN_ATTR_V = 0,
    ZARN_ATTR_K = 1,
    ZARN_ATTR_KK = 2, /* K */
    ZARN_ATTR_P = 3
};

/* Identifier kinds. */
enum {
    ZARN_IDENT_NAMED = 0,
    ZARN_IDENT_ATTR = 1
};

/* Deepest nesting of forms in one type-description string, and of
   composite types (structs, arrays, dicts) in a value: deeper texts and
   types are refused with ZARN_ERR_TYPE_STRING, so no walk over a type or
   its values recurses further. */
#define ZARN_TYPE_MAX_NESTING 64
/* Most components of one dotted name. */
#define ZARN_IDENT_MAX_COMPONENTS 64

struct zarn_ident_index;

struct zarn_namespace {
    zarn_allocator *allocator;
    zarn_ident *root;
    zarn_ident *root_last;          /* last identifier of the top level */
    struct zarn_ident_index *index; /* named identifiers by level and name */
};

struct zarn_ident {
    uint32_t kind;
    zarn_namespace *ns;
    zarn_ident *parent;
    zarn_ident *children; /* kind 1: the attribute's type identifier */
    zarn_ident *next;
    zarn_type *type;
    zarn_nature_node *natures;
    struct zarn_expr *expr;
    struct zarn_expr *raw_expr; /* unresolved copy of a default, for redeclaration checks */
    zarn_ident *last_child;     /* kind 0: the last identifier of the next level */
    uint32_t name_len;
    char name[1]; /* name_len bytes and a NUL */
};

struct zarn_nature_node {
    zarn_nature_node *next;
    zarn_ident *ident;
    struct zarn_expr *args; /* list (op 5) or NULL */
};

struct zarn_type {
    uint32_t kind;
    uint32_t align; /* 0: not laid out */
    uint32_t count;
    uint32_t size;
    zarn_ident *ident;
    zarn_attr *attrs;
    zarn_ident *base;
    zarn_attr **keys;
    char *text;
    uint32_t nesting; /* levels of composite types in a value, set with the layout */
};

struct zarn_attr {
    uint32_t kind;
    zarn_ident *ident;
    zarn_type *owner;
    uint32_t index;
    uint32_t offset;
};

typedef struct zarn_attr_iter {
    zarn_attr *cur;
    zarn_attr *end;
} zarn_attr_iter;

/* A list of types, such as the types of one event. */
typedef struct zarn_type_list {
    uint32_t count;
    zarn_type **types;
} zarn_type_list;

typedef struct zarn_expr *(*zarn_value_context_node_cb)(zarn_value_context *ctx,
                                                        struct zarn_expr *node);
typedef int (*zarn_value_context_sym_cb)(zarn_value_context *ctx, zarn_type *type,
                                         struct zarn_expr *arg1, struct zarn_expr *arg2);

struct zarn_value_context {
    zarn_value_context *parent;
    zarn_allocator *allocator;
    zarn_namespace *ns;
    struct zarn_ep_inst *inst;
    zarn_ident *expected;
    zarn_type *self_type;
    zarn_type_list *args;
    zarn_type_list *event;
    uint32_t *arg_map;
    uint32_t index_mode; /* 0 lookup, 1 get-or-create, 2 delete */
    zarn_value_context_node_cb type_cb;
    zarn_value_context_node_cb arg_cb;
    zarn_value_context_sym_cb sym_cb;
};

/* In-memory forms of the owning kinds. */
typedef struct zarn_blob {
    uint32_t length;
    void *data;
} zarn_blob;

typedef struct zarn_dynarray {
    uint32_t capacity;
    uint32_t count;
    void *elements;
} zarn_dynarray;

typedef struct zarn_value {
    zarn_type *type;
    /* size bytes of data follow, aligned for every kind */
} zarn_value;

static inline void *zarn_value_data(zarn_value *v) { return (void *)(v + 1); }
static inline const void *zarn_value_cdata(const zarn_value *v) { return (const void *)(v + 1); }

/* Evaluation slot: three words.  Integers and doubles are kept as a 64-bit
   quantity split into a low word (w[0]) and a high word (w[1]); pointers
   occupy one whole word.  Use the accessors so both ABIs agree. */
typedef struct zarn_slot {
    uintptr_t w[3];
} zarn_slot;

static inline void zarn_slot_set_u64(zarn_slot *s, uint64_t v)
{
    s->w[0] = (uintptr_t)(uint32_t)v;
    s->w[1] = (uintptr_t)(uint32_t)(v >> 32);
}
static inline uint64_t zarn_slot_get_u64(const zarn_slot *s)
{
    return (uint64_t)(uint32_t)s->w[0] | ((uint64_t)(uint32_t)s->w[1] << 32);
}
static inline void zarn_slot_set_i64(zarn_slot *s, int64_t v) { zarn_slot_set_u64(s, (uint64_t)v); }
static inline int64_t zarn_slot_get_i64(const zarn_slot *s) { return (int64_t)zarn_slot_get_u64(s); }
static inline void zarn_slot_set_double(zarn_slot *s, double d)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &d, sizeof bits);
    zarn_slot_set_u64(s, bits);
}
static inline double zarn_slot_get_double(const zarn_slot *s)
{
    uint64_t bits = zarn_slot_get_u64(s);
    double d;
    __builtin_memcpy(&d, &bits, sizeof d);
    return d;
}
static inline void zarn_slot_set_ptr(zarn_slot *s, int word, const void *p) { s->w[word] = (uintptr_t)p; }
static inline void *zarn_slot_get_ptr(const zarn_slot *s, int word) { return (void *)s->w[word]; }

typedef struct zarn_dict_node zarn_dict_node;
struct zarn_dict_node {
    zarn_dict_node *next;
    zarn_value *element;
};

typedef struct zarn_dict {
    uint32_t count;
    uint32_t nbuckets;
    zarn_type *type;
    zarn_dict_node **buckets;
} zarn_dict;

typedef struct zarn_dict_iter {
    uint32_t bucket;
    uint32_t nbuckets;
    zarn_dict_node *node;
} zarn_dict_iter;

/* ---- Namespaces, identifiers and types ---- */

int zarn_namespace_create(zarn_allocator *allocator, zarn_namespace **out);
void zarn_namespace_delete(zarn_namespace *ns);
int zarn_builtin_type(zarn_namespace *ns, unsigned kind, zarn_type **out);
int zarn_type_dynarray(zarn_type *type, zarn_type **out);
int zarn_type_based_on(const zarn_type *type, const zarn_type *base);
char *zarn_type_ref_str(const zarn_type *type);
char *zarn_type_name_str(const zarn_type *type);
typedef int (*zarn_type_dep_pre_fn)(zarn_type *type, void *arg, uintptr_t w0, uintptr_t w1);
typedef void (*zarn_type_dep_post_fn)(zarn_type *type, void *arg);
void zarn_type_iter_dep_types(zarn_type *type, zarn_type_dep_pre_fn pre,
                              zarn_type_dep_post_fn post, void *arg);
/* NULL when the type has no attributes. */
zarn_attr *zarn_type_first_attr(zarn_type *type, zarn_attr_iter *it);
zarn_attr *zarn_type_next_attr(zarn_attr_iter *it);
zarn_attr *zarn_type_attr_by_index(zarn_type *type, uint32_t i);
zarn_attr *zarn_type_attr_by_name(zarn_type *type, const char *name);
zarn_nature_node *zarn_find_nature_str(zarn_ident *ident, const char *nature_text);

/* Follows typedefs and instance references to the underlying type; NULL
   when the chain breaks off (undeclared base) or loops. */
zarn_type *zarn_type_look_through(const zarn_type *type);
/* Follows typedefs only. */
zarn_type *zarn_type_skip_typedefs(const zarn_type *type);

/* Internal to the type-description parser. */
int zarn_ident_scan(const char *text, size_t *len);
int zarn_ident_resolve(zarn_namespace *ns, const char *text, zarn_ident **out, const char **end);
int zarn_ident_derive(zarn_namespace *ns, unsigned kind, uint32_t n, zarn_ident *base,
                      struct zarn_expr *args, zarn_ident **out);
zarn_ident *zarn_ident_new(zarn_namespace *ns, uint32_t kind, const char *name, size_t len);
/* first: the first identifier of a level; the first one of that level
   with the name, or NULL. */
zarn_ident *zarn_ident_lookup(zarn_ident *first, const char *name, size_t len);
/* 0, or ZARN_ERR_NOMEM when the name index cannot grow (ident is then not
 * linked). */
int zarn_ident_append(zarn_namespace *ns, zarn_ident *parent, zarn_ident *ident);
zarn_type *zarn_type_new(zarn_namespace *ns, zarn_ident *ident, uint32_t kind);
/* Frees an identifier not linked into a level (an attribute identifier),
   or a whole tree from zarn_namespace_delete; no recursion over depth. */
void zarn_ident_free(zarn_namespace *ns, zarn_ident *ident);
void zarn_nature_list_free(zarn_allocator *a, zarn_nature_node *n);
int zarn_nature_list_copy(zarn_allocator *a, const zarn_nature_node *src, zarn_nature_node **out);
int zarn_nature_list_same(const zarn_nature_node *a, const zarn_nature_node *b);
char *zarn_ident_full_name(const zarn_ident *ident, zarn_allocator *a);

/* ---- Type-description parser and layout ---- */

int zarn_type_parse2(zarn_namespace *ns, const char **cursor, const char *stop, zarn_type **out);
int zarn_type_ref_parse(zarn_namespace *ns, const char **cursor, zarn_ident **out);
zarn_value_context *zarn_value_context_create(zarn_allocator *allocator);
zarn_value_context *zarn_value_context_add(zarn_value_context *ctx);
zarn_value_context *zarn_value_context_delete(zarn_value_context *ctx);
/* list: a zarn_array of zarn_attr entries. */
int zarn_value_attr_list_add_ident(unsigned kind, zarn_ident *type_ident, const char *name,
                                   const zarn_nature_node *natures, zarn_array *list);
int zarn_value_attr_list_add(const zarn_attr *attr, zarn_array *list);
/* Frees the attribute identifiers held by a list and releases it. */
void zarn_value_attr_list_release(zarn_array *list);
int zarn_value_struct_create(const char *name, zarn_namespace *ns, zarn_array *attrs,
                             const zarn_nature_node *natures, zarn_type **out);
struct zarn_expr *zarn_param_value_get(zarn_type *type, const char *name);

/* ---- Values ---- */

int zarn_value_create2(zarn_type *type, struct zarn_expr *init, zarn_value **out);
void zarn_value_delete(zarn_value *value);
void zarn_value_clear(zarn_value *value);
/* Construct / release one member in place (type's namespace allocator). */
int zarn_value_construct(zarn_type *type, void *data, struct zarn_expr *init);
void zarn_value_release(zarn_type *type, void *data);
int zarn_value_copy(zarn_type *type, void *dst, const void *src, zarn_allocator *allocator);
void zarn_value_load_type(zarn_type *type, const void *member, zarn_slot *slot);
/* Key-slot form: aggregates (kinds 18-20) as a pointer in word 0. */
void zarn_value_load_key(zarn_type *type, const void *member, zarn_slot *slot);
int zarn_value_store_type(zarn_type *type, void *member, const zarn_slot *slot,
                          zarn_allocator *allocator);
int zarn_value_store_string(char **member, const char *text, zarn_allocator *allocator);
int zarn_value_store_blob(zarn_blob *member, const zarn_blob *src, zarn_allocator *allocator);
int zarn_value_store(zarn_type *type, void *data, const char *name, const zarn_slot *slot,
                     zarn_allocator *allocator);
int zarn_vm_dynarray_set_size(zarn_dynarray *arr, uint32_t n, zarn_type *dyntype);
int zarn_vm_dynarray_elem_get(zarn_dynarray *arr, zarn_type *dyntype, uint32_t index, void **out);
int zarn_same_value(zarn_type *type, const void *a, const void *b);
uint32_t zarn_hash_value(zarn_type *type, const void *data);
/* Allocator of the namespace of a type. */
zarn_allocator *zarn_type_allocator(const zarn_type *type);

/* ---- Dictionaries ---- */

void zarn_dict_create(zarn_dict *dict, zarn_type *dict_type);
void zarn_dict_reset(zarn_dict *dict);
void zarn_dict_delete(zarn_dict *dict);
zarn_value *zarn_dict_lookup(zarn_dict *dict, const zarn_slot *keys);
zarn_value *zarn_dict_get(zarn_dict *dict, const zarn_slot *keys);
zarn_value *zarn_dict_replace(zarn_dict *dict, zarn_value *element);
void zarn_dict_clear(zarn_dict *dict, const zarn_slot *keys);
void zarn_dict_remove(zarn_dict *dict, const zarn_value *element);
zarn_value *zarn_dict_first(zarn_dict *dict, zarn_dict_iter *it);
zarn_value *zarn_dict_next(zarn_dict *dict, zarn_dict_iter *it);
uint32_t zarn_dict_hash(zarn_dict *dict, const zarn_value *element);
/* The element struct of a dict type (looked through). */
zarn_type *zarn_dict_elem_type(const zarn_type *dict_type);

#ifdef __cplusplus
}
#endif

#endif
