/*
 * Exercises the life of a typed value: creation from initializers and defaults, storing and
 * loading through slots, deep copying, hashing, comparison and release. Types are declared from
 * short text strings, and members are then reached through the attribute offsets found in those
 * types. Several tests check ownership by deleting a source, failing an allocation or reusing a
 * buffer and then reading what remains. Exact hash numbers and array capacities are asserted too,
 * so changing either scheme means updating the expectations here.
 */
#include <math.h>

#include <string>
#include <vector>

#include "types_test_util.h"
#include "zarn_fault_alloc.h"

namespace {

using ValueTest = TypesTest;

// Gives a reference straight into the value's storage. T is not checked against the attribute's
// type, so the caller must name the matching C type.
template <typename T> T &member(zarn_value *v, zarn_attr *a) { return *(T *)((char *)zarn_value_data(v) + a->offset); }

// The caller owns the returned expression and frees it with zarn_stdlib_allocator, the allocator
// of the context it was parsed in. The context is already gone by then, so an expression has to
// outlive it.
zarn_expr *parse_expr(zarn_namespace *ns, const char *text)
{
    zarn_value_context *ctx = zarn_value_context_create(zarn_stdlib_allocator);
    ctx->ns = ns;
    zarn_expr *e = nullptr;
    const char *c = text;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(zarn_expr_parse(ctx, &c, &e), 0) << text;
    zarn_value_context_delete(ctx);
    return e;
}

TEST_F(ValueTest, ConstructionWithInitializers)
{
    zarn_type *x = type("S[x,v[a,i]v[b,i,,7]]");
    // One initializer for two members: a takes the 5, while b falls back on its declared default
    // of 7. With no initializer at all, further down, a is 0 and b is still 7.
    zarn_expr *init = parse_expr(ns, "[5]");
    zarn_value *v;
    ASSERT_EQ(zarn_value_create2(x, init, &v), 0);
    EXPECT_EQ(member<int32_t>(v, attr(x, "a")), 5);
    EXPECT_EQ(member<int32_t>(v, attr(x, "b")), 7);
    zarn_value_delete(v);
    ASSERT_EQ(zarn_value_create2(x, nullptr, &v), 0);
    EXPECT_EQ(member<int32_t>(v, attr(x, "a")), 0);
    EXPECT_EQ(member<int32_t>(v, attr(x, "b")), 7);
    zarn_value_delete(v);
    zarn_expr_free(zarn_stdlib_allocator, init);

    type("N[zarn.setting]");
    zarn_type *r = type("S[r,v[rewind,?,n[zarn.setting],1]v[c,s,,\"COMMON\"]]");
    ASSERT_EQ(zarn_value_create2(r, nullptr, &v), 0);
    EXPECT_EQ(member<uint32_t>(v, attr(r, "rewind")), 1u);
    char *c = member<char *>(v, attr(r, "c"));
    EXPECT_STREQ(c, "COMMON");
    // Compares addresses, not text: the default's string belongs to the type's expression, and the
    // value must hold a different pointer.
    EXPECT_NE((uintptr_t)c, attr(r, "c")->ident->expr->b); // an owned copy
    zarn_value_delete(v);

    // Status 7 goes with initializers that do not fit the type, such as a string for an integer or
    // an integer for a float. Status 1 goes with types of which no value can be made. An array of
    // two accepts a single initializer.
    struct Case { const char *type; const char *init; int status; } cases[] = {
        {"i", "\"x\"", 7}, {"s", "5", 7}, {"f", "1", 7}, {"d", "1", 7}, {"a[i]", "5", 7},
        {"S[y,v[a,i]]", "5", 7}, {"Y", nullptr, 1}, {"N[nn]", nullptr, 1}, {"F[1]", nullptr, 1},
        {"a[i]", "[1,2,3]", 0}, {"a[i,2]", "[1]", 0}, {"b", "\"ab\"", 0},
    };
    for (const Case &k : cases) {
        zarn_type *t = type(k.type);
        zarn_expr *e = k.init ? parse_expr(ns, k.init) : nullptr;
        // Left uninitialised, yet passed to zarn_value_delete whatever the status, so the test
        // relies on zarn_value_create2 writing the pointer on failure as well.
        zarn_value *val;
        EXPECT_EQ(zarn_value_create2(t, e, &val), k.status) << k.type << " " << (k.init ? k.init : "");
        zarn_value_delete(val);
        zarn_expr_free(zarn_stdlib_allocator, e);
    }
    zarn_type *arr = type("a[i]");
    zarn_expr *e = parse_expr(ns, "[1,2,3]");
    ASSERT_EQ(zarn_value_create2(arr, e, &v), 0);
    zarn_dynarray *d = (zarn_dynarray *)zarn_value_data(v);
    EXPECT_EQ(d->count, 3u);
    EXPECT_EQ(((int32_t *)d->elements)[2], 3);
    zarn_value_delete(v);
    zarn_expr_free(zarn_stdlib_allocator, e);

    type("S[kv,k[k,i]v[v,s]]");
    zarn_type *dt = type("D[t[kv]]");
    // Each inner list is one row filled in member order, key first; two distinct keys make two
    // rows.
    e = parse_expr(ns, "[[1, \"a\"], [2, \"b\"]]");
    ASSERT_EQ(zarn_value_create2(dt, e, &v), 0);
    EXPECT_EQ(((zarn_dict *)zarn_value_data(v))->count, 2u);
    zarn_value_delete(v);
    zarn_expr_free(zarn_stdlib_allocator, e);
}

TEST_F(ValueTest, DeepCopyOwnsEverything)
{
    type("S[kv,k[k,i]v[v,s]]S[in,v[s,s]v[n,i]]");
    // Has one member for each way of owning memory: string, blob, array, dict, nested struct and
    // fixed array of structs. The last member, z, is never stored to, so the copy meets a NULL
    // string.
    zarn_type *t = type("S[all,v[s,s]v[b,b]v[as,a[s]]v[d,D[t[kv]]]v[n,t[in]]v[fa,a[t[in],2]]v[z,s]]");
    zarn_value *src;
    ASSERT_EQ(zarn_value_create2(t, nullptr, &src), 0);
    zarn_allocator *a = zarn_stdlib_allocator;
    zarn_slot s = {};
    zarn_slot_set_ptr(&s, 0, "hello");
    ASSERT_EQ(zarn_value_store(t, zarn_value_data(src), "s", &s, a), 0);
    zarn_blob blob = {3, (void *)"xyz"};
    ASSERT_EQ(zarn_value_store_blob(&member<zarn_blob>(src, attr(t, "b")), &blob, a), 0);
    zarn_dynarray *as = &member<zarn_dynarray>(src, attr(t, "as"));
    void *el;
    // Asking for index 1 of an empty array grows it to two elements, and the string then goes into
    // the second.
    ASSERT_EQ(zarn_vm_dynarray_elem_get(as, ident_type(attr(t, "as")->ident->children), 1, &el), 0);
    ASSERT_EQ(zarn_value_store_string((char **)el, "second", a), 0);
    zarn_dict *d = &member<zarn_dict>(src, attr(t, "d"));
    zarn_slot key = {};
    zarn_slot_set_u64(&key, 42);
    // Looking up a key that is not there yet adds its row, which is why the copy is later expected
    // to count one.
    zarn_value *row = zarn_dict_get(d, &key);
    ASSERT_NE(row, nullptr);
    zarn_type *in = find("in")->type;
    char *nested = (char *)zarn_value_data(src) + attr(t, "n")->offset;
    ASSERT_EQ(zarn_value_store_string((char **)(nested + attr(in, "s")->offset), "inner", a), 0);
    char *fa = (char *)zarn_value_data(src) + attr(t, "fa")->offset;
    // Adding in->size skips the first struct, so this string lies in the second element of the
    // fixed array.
    ASSERT_EQ(zarn_value_store_string((char **)(fa + in->size + attr(in, "s")->offset), "fa1", a), 0);

    // Built by hand as a zeroed header with the data behind it, so the copy writes over empty
    // members. As the block comes from calloc, it is emptied with zarn_value_clear and released
    // with free at the end.
    zarn_value *dst = (zarn_value *)calloc(1, sizeof(zarn_value) + t->size);
    dst->type = t;
    // The copy reports success as 1, whereas the create and store calls report it as 0.
    ASSERT_EQ(zarn_value_copy(t, zarn_value_data(dst), zarn_value_data(src), a), 1);
    // The dict member falls to the default case of both functions, so these two checks say nothing
    // about its rows; they are checked separately below.
    EXPECT_TRUE(zarn_same_value(t, zarn_value_data(dst), zarn_value_data(src)));
    EXPECT_EQ(zarn_hash_value(t, zarn_value_data(dst)), zarn_hash_value(t, zarn_value_data(src)));
    // The source goes first, so a pointer the copy still shared with it would refer to released
    // memory in the checks that follow.
    zarn_value_delete(src);
    EXPECT_STREQ(member<char *>(dst, attr(t, "s")), "hello");
    EXPECT_STREQ(member<char *>(dst, attr(t, "z")), ""); // NULL became empty
    EXPECT_EQ(memcmp(member<zarn_blob>(dst, attr(t, "b")).data, "xyz", 3), 0);
    zarn_dynarray *das = &member<zarn_dynarray>(dst, attr(t, "as"));
    EXPECT_EQ(das->count, 2u);
    // The copy's capacity is expected to equal its count, with no spare room.
    EXPECT_EQ(das->capacity, 2u);
    EXPECT_STREQ(((char **)das->elements)[1], "second");
    EXPECT_EQ(member<zarn_dict>(dst, attr(t, "d")).count, 1u);
    EXPECT_NE(zarn_dict_lookup(&member<zarn_dict>(dst, attr(t, "d")), &key), nullptr);
    char *dn = (char *)zarn_value_data(dst) + attr(t, "n")->offset;
    EXPECT_STREQ(*(char **)(dn + attr(in, "s")->offset), "inner");
    zarn_value_clear(dst);
    free(dst);
}

TEST_F(ValueTest, StoreAndLoadSlots)
{
    zarn_allocator *a = zarn_stdlib_allocator;
    zarn_type *t = type("S[m,v[c,c]v[Q,Q]v[f,f]v[s,s]v[fa,a[i,3]]v[da,a[s]]v[b,?]v[h,H]]");
    zarn_value *v;
    ASSERT_EQ(zarn_value_create2(t, nullptr, &v), 0);
    void *data = zarn_value_data(v);
    zarn_slot s = {}, out = {};
    // One bit too wide for a byte: the store keeps 0xFF, and loading it through the signed type
    // extends it to -1.
    zarn_slot_set_u64(&s, 0x1FF);
    ASSERT_EQ(zarn_value_store(t, data, "c", &s, a), 0);
    zarn_value_load_type(ident_type(attr(t, "c")->ident->children), (char *)data + attr(t, "c")->offset, &out);
    EXPECT_EQ(zarn_slot_get_i64(&out), -1);
    // Needs more than 32 bits; a store that kept one 32-bit word would read back as 0x23456789.
    zarn_slot_set_u64(&s, 0x123456789ULL);
    ASSERT_EQ(zarn_value_store(t, data, "Q", &s, a), 0);
    zarn_value_load_type(ident_type(attr(t, "Q")->ident->children), (char *)data + attr(t, "Q")->offset, &out);
    EXPECT_EQ(zarn_slot_get_u64(&out), 0x123456789ULL);
    zarn_slot_set_u64(&s, 7);
    ASSERT_EQ(zarn_value_store(t, data, "b", &s, a), 0);
    EXPECT_EQ(member<uint32_t>(v, attr(t, "b")), 1u); // booleans normalised
    zarn_slot_set_double(&s, 0.1);
    ASSERT_EQ(zarn_value_store(t, data, "f", &s, a), 0);
    EXPECT_EQ(member<float>(v, attr(t, "f")), 0.1f);
    // A null pointer is stored as an empty string, not as NULL.
    zarn_slot_set_ptr(&s, 0, nullptr);
    ASSERT_EQ(zarn_value_store(t, data, "s", &s, a), 0);
    EXPECT_STREQ(member<char *>(v, attr(t, "s")), "");
    zarn_slot_set_ptr(&s, 0, "keep");
    ASSERT_EQ(zarn_value_store(t, data, "s", &s, a), 0);
    {
        zarn_test::FaultAllocator fa;
        fa.fail_at(1, true);
        zarn_slot_set_ptr(&s, 0, "lost");
        // The old string must survive a failed store, so the new copy has to be allocated before
        // the old one is released. Without an allocator the store fails with the same status.
        EXPECT_EQ(zarn_value_store(t, data, "s", &s, fa.table()), 2);
        EXPECT_STREQ(member<char *>(v, attr(t, "s")), "keep");
        EXPECT_EQ(zarn_value_store(t, data, "s", &s, nullptr), 2);
    }
    // Storing a member into itself keeps it.
    zarn_value_load_type(ident_type(attr(t, "s")->ident->children), (char *)data + attr(t, "s")->offset, &out);
    // The slot points at the very string being replaced. Releasing it before copying would read
    // freed memory.
    ASSERT_EQ(zarn_value_store(t, data, "s", &out, a), 0);
    EXPECT_STREQ(member<char *>(v, attr(t, "s")), "keep");

    int32_t one[1] = {9};
    int32_t *fa = &member<int32_t>(v, attr(t, "fa"));
    // Marks the tail with non-zero values, so the checks can show that storing one element clears
    // the other two.
    fa[1] = fa[2] = 5;
    s = {};
    // A fixed array is stored from a count in word 0 and an element pointer in word 1.
    s.w[0] = 1;
    zarn_slot_set_ptr(&s, 1, one);
    ASSERT_EQ(zarn_value_store(t, data, "fa", &s, a), 0);
    EXPECT_EQ(fa[0], 9);
    EXPECT_EQ(fa[1], 0);
    EXPECT_EQ(fa[2], 0);

    zarn_type *dat = ident_type(attr(t, "da")->ident->children);
    zarn_dynarray *da = &member<zarn_dynarray>(v, attr(t, "da"));
    ASSERT_EQ(zarn_vm_dynarray_set_size(da, 5, dat), 0);
    // Fills all five elements with owned strings, so storing three must both replace and drop
    // strings.
    for (int i = 0; i < 5; i++)
        zarn_value_store_string(&((char **)da->elements)[i], "old", a);
    const char *three[3] = {"x", "y", "z"};
    s = {};
    // Dynamic arrays use other words than fixed ones: the count is in word 1 and the pointer in
    // word 2.
    s.w[1] = 3;
    zarn_slot_set_ptr(&s, 2, three);
    ASSERT_EQ(zarn_value_store(t, data, "da", &s, a), 0);
    EXPECT_EQ(da->count, 3u);
    EXPECT_STREQ(((char **)da->elements)[2], "z");

    EXPECT_EQ(zarn_value_store(t, data, "nope", &s, a), 1);
    zarn_type *p = type("S[pp,v[a,i]p[q,i,,1]]");
    zarn_value *pv;
    ASSERT_EQ(zarn_value_create2(p, nullptr, &pv), 0);
    // The attribute q exists but is declared with p rather than v; storing to it gives the same
    // status as an unknown name.
    EXPECT_EQ(zarn_value_store(p, zarn_value_data(pv), "q", &s, a), 1);
    zarn_value_delete(pv);
    zarn_value_delete(v);
}

TEST_F(ValueTest, HashesAreExact)
{
    zarn_type *s = type("s");
    const char *ab = "ab";
    EXPECT_EQ(zarn_hash_value(s, &ab), 1747u);
    const char *null = nullptr, *empty = "";
    EXPECT_EQ(zarn_hash_value(s, &null), zarn_hash_value(s, &empty));
    EXPECT_TRUE(zarn_same_value(s, &null, &empty));
    zarn_type *st = type("S[h,v[i,i]v[s,s]]");
    zarn_value *v;
    ASSERT_EQ(zarn_value_create2(st, nullptr, &v), 0);
    member<int32_t>(v, attr(st, "i")) = 5;
    zarn_value_store_string(&member<char *>(v, attr(st, "s")), "ab", zarn_stdlib_allocator);
    // The integer gives 5, then the string continues from there: 5 * 17 + 97 = 182, and 182 * 17 +
    // 98 = 3192.
    EXPECT_EQ(zarn_hash_value(st, zarn_value_data(v)), 3192u);
    zarn_value_delete(v);
    float one = 1.0f;
    // The bytes of 1.0f are 00 00 80 3F in little-endian order, so the fold gives 128 * 17 + 63 =
    // 2239.
    EXPECT_EQ(zarn_hash_value(type("f"), &one), 2239u);
    int64_t q1 = 0x100000005LL, q2 = 0x200000005LL;
    zarn_type *q = type("q");
    // Both values have 5 in their low word, the only part hashed, so the hashes agree although the
    // values differ.
    EXPECT_EQ(zarn_hash_value(q, &q1), zarn_hash_value(q, &q2));
    EXPECT_FALSE(zarn_same_value(q, &q1, &q2));
    double z = 0.0, nz = -0.0, nan1 = NAN, nan2 = NAN;
    zarn_type *d = type("d");
    EXPECT_FALSE(zarn_same_value(d, &z, &nz));
    EXPECT_TRUE(zarn_same_value(d, &nan1, &nan2));
    int8_t m1 = -1;
    EXPECT_EQ(zarn_hash_value(type("c"), &m1), 0xFFFFFFFFu);
}

// Values of size 0 hold nothing: creating, copying, comparing, hashing,
// storing and releasing them costs nothing, however their types fan out or
// however many elements they count; creation still refuses parts no value
// can hold.
TEST_F(ValueTest, SizeZeroPartsCostNothing)
{
    // Each struct holds the previous one twice, so f60 reaches f0 along 2^60 paths. Code that
    // walked into size-0 members would in practice never finish.
    std::string fan = "S[f0]";
    for (int k = 1; k <= 60; k++)
        fan += "S[f" + std::to_string(k) + ",v[a,t[f" + std::to_string(k - 1) + "]]v[b,t[f" +
               std::to_string(k - 1) + "]]]";
    type(fan.c_str());
    // The first two types can be created even with 4294967295 empty elements. The last two must be
    // refused with status 1 because they contain F[1], of which no value can be made.
    struct Case { const char *text; int create; } cases[] = {
        {"S[w1,v[n,i]v[z,t[f60]]v[m,i]]", 0},
        {"S[w2,v[n,i]v[z,a[t[f60],4294967295]]]", 0},
        {"S[w3,v[n,i]v[z,a[F[1],4294967295]]]", 1},
        {"S[w4,v[n,i]v[z,a[t[f3],2]]v[f,F[1]]]", 1},
    };
    zarn_type *plain = type("S[w0,v[n,i]v[m,i]]");
    for (const Case &c : cases) {
        zarn_type *t = type(c.text);
        ASSERT_NE(t, nullptr) << c.text;
        zarn_value *v = nullptr;
        EXPECT_EQ(zarn_value_create2(t, nullptr, &v), c.create) << c.text;
        if (c.create) {
            zarn_value_delete(v);
            continue;
        }
        member<int32_t>(v, attr(t, "n")) = 5;
        std::vector<char> copy(t->size);
        ASSERT_TRUE(zarn_value_copy(t, copy.data(), zarn_value_data(v), zarn_stdlib_allocator)) << c.text;
        EXPECT_TRUE(zarn_same_value(t, copy.data(), zarn_value_data(v))) << c.text;
        zarn_slot slot{};
        // A struct is stored from its address in word 0.
        zarn_slot_set_ptr(&slot, 0, copy.data());
        EXPECT_EQ(zarn_value_store_type(t, zarn_value_data(v), &slot, zarn_stdlib_allocator), 0) << c.text;
        // Releases what the copy owns; the bytes themselves belong to the vector.
        zarn_value_release(t, copy.data());
        zarn_value_delete(v);
    }
    // Only the words of the other members count in the hash.
    zarn_value *a, *b;
    zarn_type *w1 = find("w1")->type;
    ASSERT_EQ(zarn_value_create2(w1, nullptr, &a), 0);
    ASSERT_EQ(zarn_value_create2(plain, nullptr, &b), 0);
    member<int32_t>(a, attr(w1, "n")) = member<int32_t>(b, attr(plain, "n")) = 3;
    member<int32_t>(a, attr(w1, "m")) = member<int32_t>(b, attr(plain, "m")) = 4;
    // The empty member z leaves no trace: both hashes are 3 * 17 + 4 = 55.
    EXPECT_EQ(zarn_hash_value(w1, zarn_value_data(a)), zarn_hash_value(plain, zarn_value_data(b)));
    zarn_value_delete(a);
    zarn_value_delete(b);
}

// Follows one array through its sizes. Going from 4 to 5 doubles the capacity to 8; 20 is more
// than twice 8 and is taken exactly. Shrinking to 10, half of 20, keeps the block, while 9 falls
// below half and cuts the capacity to 9.
TEST_F(ValueTest, DynamicArrayCapacities)
{
    zarn_type *t = type("a[i]");
    zarn_dynarray d = {};
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 4, t), 0);
    EXPECT_EQ(d.capacity, 4u);
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 5, t), 0);
    EXPECT_EQ(d.capacity, 8u);
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 20, t), 0);
    EXPECT_EQ(d.capacity, 20u);
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 10, t), 0);
    EXPECT_EQ(d.capacity, 20u);
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 9, t), 0);
    EXPECT_EQ(d.capacity, 9u);
    EXPECT_EQ(d.count, 9u);
    void *el;
    // Holding this index would take a count of 2^32, which wraps to 0 in 32 bits. The call must
    // fail and leave the count alone.
    EXPECT_EQ(zarn_vm_dynarray_elem_get(&d, t, 0xFFFFFFFFu, &el), 2);
    EXPECT_EQ(d.count, 9u);
    zarn_type *big = type("a[q]");
    zarn_dynarray b = {};
    // With 4-byte pointers, 0x40000000 elements of 8 bytes overflow the byte size to 0. On wider
    // builds the product fits, so the check would not apply.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(zarn_vm_dynarray_set_size(&b, 0x40000000u, big), 2);
    }
    EXPECT_EQ(b.count, 0u);
    // Size 0 gives up the block as well, which lets the same variable be reused below with another
    // element type.
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 0, t), 0);
    EXPECT_EQ(d.elements, nullptr);
    EXPECT_EQ(d.capacity, 0u);

    // Growth by index applies struct defaults.
    type("S[el,v[a,i,,3]]");
    zarn_type *st = type("a[t[el]]");
    ASSERT_EQ(zarn_vm_dynarray_elem_get(&d, st, 2, &el), 0);
    EXPECT_EQ(d.count, 3u);
    EXPECT_EQ(((int32_t *)d.elements)[0], 3);
    EXPECT_EQ(*(int32_t *)el, 3);
    zarn_vm_dynarray_set_size(&d, 0, st);

    // Zero-size elements grow and shrink without trouble.
    type("S[e0]");
    zarn_type *empty = type("a[t[e0]]");
    // Three elements of size 0 need 0 bytes, which must not be taken for a failed allocation.
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 3, empty), 0);
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 1, empty), 0);
    ASSERT_EQ(zarn_vm_dynarray_set_size(&d, 0, empty), 0);
}

TEST_F(ValueTest, AllocationFailureSweepOverCopy)
{
    const char *decl = "S[kv,k[k,s]v[v,s,,\"dflt\"]]S[all,v[s,s]v[d,D[t[kv]]]v[as,a[s]]v[b,b]]";
    // Run by fault_sweep with a failing allocator. Only zarn_value_copy and the clean-up use fa;
    // the source is built with the normal allocator, so the injected failures fall on the copy.
    // Returns 0 when the copy succeeded and 2 otherwise.
    auto body = [&](zarn_test::FaultAllocator &fa) -> int {
        zarn_namespace *n;
        if (zarn_namespace_create(zarn_stdlib_allocator, &n))
            return 2;
        const char *c = decl;
        zarn_type *t;
        if (zarn_type_parse2(n, &c, nullptr, &t)) {
            zarn_namespace_delete(n);
            return 2;
        }
        zarn_value *src;
        zarn_value_create2(t, nullptr, &src);
        zarn_dict *d = (zarn_dict *)((char *)zarn_value_data(src) + zarn_type_attr_by_name(t, "d")->offset);
        for (int i = 0; i < 3; i++) {
            zarn_slot k = {};
            char name[8];
            snprintf(name, sizeof name, "k%d", i);
            // The name lives in a stack buffer that is new on each pass, so the dict must keep its
            // own copy of the key.
            zarn_slot_set_ptr(&k, 0, name);
            zarn_dict_get(d, &k);
        }
        zarn_slot s = {};
        zarn_slot_set_ptr(&s, 0, "str");
        zarn_value_store(t, zarn_value_data(src), "s", &s, zarn_stdlib_allocator);
        zarn_dynarray *as = (zarn_dynarray *)((char *)zarn_value_data(src) + zarn_type_attr_by_name(t, "as")->offset);
        zarn_vm_dynarray_set_size(as, 2, ident_type(zarn_type_attr_by_name(t, "as")->ident->children));
        // Copy with the failing allocator into a block that is then released
        // through it, so nothing is left behind whatever fails.
        void *dst = calloc(1, t->size);
        int ok = zarn_value_copy(t, dst, zarn_value_data(src), fa.table());
        // Strings and arrays came from fa; dict elements from the namespace.
        zarn_type *ta = t;
        char *ds;
        memcpy(&ds, (char *)dst + zarn_type_attr_by_name(ta, "s")->offset, sizeof ds);
        fa.table()->free(fa.table(), ds);
        zarn_dynarray *das = (zarn_dynarray *)((char *)dst + zarn_type_attr_by_name(ta, "as")->offset);
        // The strings go before the block that holds their pointers.
        for (uint32_t i = 0; i < das->count; i++)
            fa.table()->free(fa.table(), ((char **)das->elements)[i]);
        fa.table()->free(fa.table(), das->elements);
        zarn_blob *bb = (zarn_blob *)((char *)dst + zarn_type_attr_by_name(ta, "b")->offset);
        fa.table()->free(fa.table(), bb->data);
        zarn_dict_reset((zarn_dict *)((char *)dst + zarn_type_attr_by_name(ta, "d")->offset));
        free(dst);
        zarn_value_delete(src);
        zarn_namespace_delete(n);
        return ok ? 0 : 2;
    };
    zarn_test::FaultSweepOptions o;
    o.allow_success_on_failure = true;
    EXPECT_TRUE(zarn_test::fault_sweep(body, o));
}

} // namespace
