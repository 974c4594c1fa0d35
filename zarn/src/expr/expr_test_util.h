// Test helpers for expression trees: a counting allocator and a small
// S-expression dumper.
#ifndef ZARN_EXPR_TEST_UTIL_H
#define ZARN_EXPR_TEST_UTIL_H

#include <stdlib.h>

#include <string>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

namespace expr_test {

// Counts blocks handed out and given back; fails after `fail_after`
// allocations when it is not negative.
struct counting_allocator {
    zarn_allocator table;
    long allocs = 0;
    long frees = 0;
    long fail_after = -1;
    long refused = 0;

    static void *do_alloc(zarn_allocator *self, size_t n)
    {
        auto *c = reinterpret_cast<counting_allocator *>(self);
        if (c->fail_after >= 0 && c->allocs >= c->fail_after) {
            c->refused++;
            return nullptr;
        }
        c->allocs++;
        return malloc(n ? n : 1);
    }
    static void *do_realloc(zarn_allocator *self, void *p, size_t n)
    {
        auto *c = reinterpret_cast<counting_allocator *>(self);
        if (!p)
            return do_alloc(self, n);
        if (c->fail_after >= 0 && c->allocs >= c->fail_after) {
            c->refused++;
            return nullptr;
        }
        return realloc(p, n ? n : 1);
    }
    static void do_free(zarn_allocator *self, void *p)
    {
        auto *c = reinterpret_cast<counting_allocator *>(self);
        if (p) {
            c->frees++;
            free(p);
        }
    }
    counting_allocator() { table = {do_alloc, do_realloc, do_free}; }
    zarn_allocator *get() { return &table; }
    long live() const { return allocs - frees; }
};

inline std::string ident_name(const zarn_ident *id)
{
    std::string s;
    for (; id; id = id->parent)
        s = std::string(id->name, id->name_len) + (s.empty() ? "" : "." + s);
    return s;
}

// (op a b) for operators, literals by value, names bare, "text" for
// strings, $i for arguments, {name} for type literals.
inline std::string dump(const zarn_expr *e)
{
    if (!e)
        return "nil";
    auto chain = [](const zarn_expr *el) {
        std::string s;
        for (; el; el = ZARN_EXPR_B(el))
            s += " " + dump(ZARN_EXPR_A(el));
        return s;
    };
    switch (e->op) {
    case ZARN_EXPR_ULIT:
        return std::to_string(zarn_expr_lit_value(e));
    case ZARN_EXPR_SLIT:
        return std::to_string((long long)zarn_expr_lit_value(e)) + "s";
    case ZARN_EXPR_STRING:
        return "\"" + std::string((const char *)e->b, e->a) + "\"";
    case ZARN_EXPR_IDENT:
        return std::string((const char *)e->b, e->a);
    case ZARN_EXPR_TYPE:
        return "{" + ident_name((const zarn_ident *)e->a) + "}";
    case ZARN_EXPR_ARG:
        return "$" + std::to_string(e->a);
    case ZARN_EXPR_ATTR:
        return "@" + std::string(((const zarn_attr *)e->a)->ident->name);
    case ZARN_EXPR_VAR:
        return "var";
    case ZARN_EXPR_UNSET:
        return "unset";
    case ZARN_EXPR_NSLEVEL:
        return "ns:" + ident_name((const zarn_ident *)e->a);
    case ZARN_EXPR_TYPENAME:
        return "(67 " + std::to_string(e->a) + ")";
    case ZARN_EXPR_LIST:
        return "(5" + chain(ZARN_EXPR_A(e)) + ")";
    case ZARN_EXPR_CALL:
    case ZARN_EXPR_INDEX:
    case ZARN_EXPR_DICT_LOOKUP:
    case ZARN_EXPR_DICT_GET:
    case ZARN_EXPR_DICT_DELETE:
    case ZARN_EXPR_MM_SYM_RESOLVE:
    case ZARN_EXPR_MINMAX:
        return "(" + std::to_string(e->op) + (e->a ? " " + dump(ZARN_EXPR_A(e)) : "") +
               chain(ZARN_EXPR_B(e)) + ")";
    case ZARN_EXPR_NEG:
    case ZARN_EXPR_NOT:
    case ZARN_EXPR_COMPL:
    case ZARN_EXPR_MM_GEN:
    case ZARN_EXPR_FLATTEN:
    case ZARN_EXPR_NORMALIZE_STACK:
    case ZARN_EXPR_ELEMENT:
        return "(" + std::to_string(e->op) + " " + dump(ZARN_EXPR_A(e)) + ")";
    default:
        return "(" + std::to_string(e->op) + " " + dump(ZARN_EXPR_A(e)) +
               (e->b ? " " + dump(ZARN_EXPR_B(e)) : "") + ")";
    }
}

} // namespace expr_test

#endif
