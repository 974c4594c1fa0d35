// Shared fixture of the resolution and evaluation tests: a namespace with
// declarations, argument types bound through arg_cb, parse + resolve.
#ifndef ZARN_EXPR_FIXTURE_H
#define ZARN_EXPR_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

#include "expr_test_util.h"

namespace expr_test {

// Sets up a fresh namespace and a value context whose expression allocations go through a counting
// allocator. A test declares types, sets argument types if it uses $N, then parses and resolves
// text; set_args has to come before resolving because bind_arg reads the types from args.
// Expressions must be released before the test body ends, since TearDown expects no live
// allocation.
class ExprFixture : public ::testing::Test {
protected:
    counting_allocator ca;
    zarn_namespace *ns = nullptr;
    zarn_value_context ctx{};
    std::vector<zarn_type *> arg_types;
    zarn_type_list args{};

    void SetUp() override
    {
        ASSERT_EQ(0, zarn_namespace_create(zarn_stdlib_allocator, &ns));
        ctx.allocator = ca.get();
        ctx.ns = ns;
        ctx.args = &args;
        ctx.arg_cb = bind_arg;
    }
    void TearDown() override
    {
        zarn_namespace_delete(ns);
        EXPECT_EQ(0, ca.live());
    }

    // $N takes the N-th argument type.
    static zarn_expr *bind_arg(zarn_value_context *c, zarn_expr *e)
    {
        // The index is zero-based: $1 arrives as 0. With two argument types, $3 arrives as 2,
        // fails this test and keeps its type unchanged.
        if (c->args && e->a < c->args->count)
            e->type = zarn_type_look_through(c->args->types[e->a]);
        return e;
    }

    zarn_type *declare(const char *text)
    {
        const char *cur = text;
        zarn_type *t = nullptr;
        int st = zarn_type_parse2(ns, &cur, nullptr, &t);
        EXPECT_EQ(0, st) << text;
        return t;
    }

    // Comma-separated type texts become the argument types.
    void set_args(const char *list)
    {
        arg_types.clear();
        const char *cur = list;
        while (cur && *cur) {
            zarn_type *t = nullptr;
            int st = zarn_type_parse2(ns, &cur, ",", &t);
            ASSERT_EQ(0, st) << list;
            arg_types.push_back(t);
            if (*cur == ',')
                cur++;
        }
        // The view is filled after the loop because push_back can move the vector's storage. An
        // empty list gives a count of 0.
        args.count = (uint32_t)arg_types.size();
        args.types = arg_types.data();
    }

    // Text left after a complete expression is not checked: the cursor is local, so "a ]" passes
    // and yields just a.
    zarn_expr *parse(const char *text)
    {
        const char *cur = text;
        zarn_expr *e = nullptr;
        int st = zarn_expr_parse(&ctx, &cur, &e);
        EXPECT_EQ(0, st) << text;
        return e;
    }

    zarn_expr *parse_resolve(const char *text) { return zarn_expr_resolve(&ctx, parse(text)); }

    void release(zarn_expr *e) { zarn_expr_free(ca.get(), e); }

    std::string type_name(const zarn_type *t)
    {
        if (!t)
            return "unresolved";
        char *n = zarn_type_name_str(t);
        // The name is copied before its buffer is freed through the type's own allocator.
        std::string s = n ? n : "?";
        zarn_allocator *a = zarn_type_allocator(t);
        if (a && n)
            a->free(a, n);
        return s;
    }
};

} // namespace expr_test

#endif
