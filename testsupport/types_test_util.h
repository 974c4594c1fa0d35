// Fixture for the type and value tests: the lock held, one namespace.
#ifndef ZARN_TYPES_TEST_UTIL_H
#define ZARN_TYPES_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_types.h>

inline zarn_type *ident_type(const zarn_ident *id) { return id ? id->type : nullptr; }

class TypesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_lib_init(), 0);
        zarn_lock();
        zarn_error_clear(&zarn_error_cur);
        ASSERT_EQ(zarn_namespace_create(alloc(), &ns), 0);
    }
    void TearDown() override
    {
        zarn_namespace_delete(ns);
        zarn_error_clear(&zarn_error_cur);
        zarn_unlock();
    }
    virtual zarn_allocator *alloc() { return zarn_stdlib_allocator; }

    // Parses text into ns; the type of the last declaration in *out.
    int parse(const char *text, zarn_type **out = nullptr)
    {
        zarn_type *t = nullptr;
        const char *c = text;
        int st = zarn_type_parse2(ns, &c, nullptr, &t);
        if (out)
            *out = t;
        return st;
    }
    zarn_type *type(const char *text)
    {
        zarn_type *t = nullptr;
        EXPECT_EQ(parse(text, &t), 0) << text << ": " << last_message();
        return t;
    }
    // The newest message of the process-wide error object.
    static std::string last_message()
    {
        if (!zarn_error_cur.count)
            return "";
        return zarn_error_cur.messages[zarn_error_cur.count - 1];
    }
    static std::string first_message()
    {
        if (!zarn_error_cur.count)
            return "";
        return zarn_error_cur.messages[0];
    }
    std::string ref(const zarn_type *t)
    {
        char *s = zarn_type_ref_str(t);
        std::string r = s ? s : "(null)";
        zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
        return r;
    }
    std::string name(const zarn_type *t)
    {
        char *s = zarn_type_name_str(t);
        std::string r = s ? s : "(null)";
        zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
        return r;
    }
    zarn_ident *find(const char *dotted)
    {
        zarn_ident *level = ns->root, *id = nullptr;
        std::string s = dotted;
        size_t pos = 0;
        for (;;) {
            size_t dot = s.find('.', pos);
            std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            id = zarn_ident_lookup(level, part.data(), part.size());
            if (!id || dot == std::string::npos)
                return id;
            level = id->children;
            pos = dot + 1;
        }
    }
    zarn_attr *attr(zarn_type *t, const char *n) { return zarn_type_attr_by_name(t, n); }

    zarn_namespace *ns = nullptr;
};

#endif
