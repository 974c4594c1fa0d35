/*
 * Checks the dict functions on types parsed from text, with an allocator that counts calls and can
 * be made to fail. A typical test declares an element struct and a dict of it, creates the dict
 * value and then drives it with key slots or with elements it builds itself. The checks cover
 * iteration order across growth, who owns an element after replace and remove, agreement between
 * slot and element hashes, copying, and running out of memory. The fixture reads the leak report
 * only after the base class has torn down, so that memory released there is not reported.
 */
#include <set>

#include "types_test_util.h"
#include "zarn_fault_alloc.h"

namespace {

class DictTest : public TypesTest {
protected:
    zarn_allocator *alloc() override { return fa.table(); }
    void TearDown() override
    {
        TypesTest::TearDown();
        EXPECT_EQ(fa.leak_report(), "");
    }
    // The element declaration is parsed first, because the dict text refers to it by name. The
    // caller deletes the returned value, and the dict with its elements goes with it.
    zarn_value *make_dict(const char *elem_decl, const char *dict_text)
    {
        type(elem_decl);
        zarn_type *dt = type(dict_text);
        zarn_value *v = nullptr;
        EXPECT_EQ(zarn_value_create2(dt, nullptr, &v), 0);
        return v;
    }
    static zarn_dict *D(zarn_value *v) { return (zarn_dict *)zarn_value_data(v); }
    static zarn_slot islot(int64_t k)
    {
        zarn_slot s = {};
        zarn_slot_set_i64(&s, k);
        return s;
    }
    // Reads the first four bytes of the element, so it suits only rows whose first attribute is a
    // key of type i.
    static int32_t ikey(zarn_value *e) { return *(int32_t *)zarn_value_data(e); }

    zarn_test::FaultAllocator fa;
};

TEST_F(DictTest, OrderAndGrowth)
{
    zarn_value *v = make_dict("S[row,k[k,i]v[n,i]]", "D[t[row]]");
    zarn_dict *d = D(v);
    for (int i = 0; i < 128; i++) {
        zarn_slot s = islot(i);
        ASSERT_NE(zarn_dict_get(d, &s), nullptr);
    }
    // 128 elements are exactly twice 64, and growth needs more than that, so the table still has
    // its first size.
    EXPECT_EQ(d->nbuckets, 64u);
    std::vector<int> order;
    zarn_dict_iter it;
    for (zarn_value *e = zarn_dict_first(d, &it); e; e = zarn_dict_next(d, &it))
        order.push_back(ikey(e));
    ASSERT_EQ(order.size(), 128u);
    // Key i lands in bucket i mod 64 and new nodes go to the front of a chain, so bucket 0 holds
    // 64, 0 and bucket 1 holds 65, 1.
    EXPECT_EQ(order[0], 64);
    EXPECT_EQ(order[1], 0);
    EXPECT_EQ(order[2], 65);
    EXPECT_EQ(order[3], 1);
    zarn_slot s = islot(128);
    ASSERT_NE(zarn_dict_get(d, &s), nullptr);
    EXPECT_EQ(d->nbuckets, 128u);
    EXPECT_EQ(d->count, 129u);
    order.clear();
    for (zarn_value *e = zarn_dict_first(d, &it); e; e = zarn_dict_next(d, &it))
        order.push_back(ikey(e));
    // The 129th element goes to the front of bucket 0 and then triggers the doubling to 128
    // buckets. Key 0 stays behind it in bucket 0, and keys 64 to 127 move to buckets of their own.
    std::vector<int> want = {128};
    for (int i = 0; i < 128; i++)
        want.push_back(i);
    EXPECT_EQ(order, want);
    // Lookups allocate nothing.
    uint64_t before = fa.calls();
    for (int i = 0; i < 129; i++) {
        zarn_slot k = islot(i);
        ASSERT_NE(zarn_dict_lookup(d, &k), nullptr);
    }
    zarn_slot missing = islot(1000);
    EXPECT_EQ(zarn_dict_lookup(d, &missing), nullptr);
    EXPECT_EQ(fa.calls(), before);
    zarn_value_delete(v);
}

TEST_F(DictTest, ReplaceClearRemove)
{
    zarn_value *v = make_dict("S[row,k[k,i]v[n,s]]", "D[t[row]]");
    zarn_dict *d = D(v);
    zarn_type *row = find("row")->type;
    zarn_slot k = islot(3);
    zarn_value *e = zarn_dict_get(d, &k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zarn_dict_get(d, &k), e);
    EXPECT_EQ(zarn_dict_replace(d, e), e); // the stored element itself
    zarn_value *n;
    ASSERT_EQ(zarn_value_create2(row, nullptr, &n), 0);
    *(int32_t *)zarn_value_data(n) = 3;
    zarn_value_store_string((char **)((char *)zarn_value_data(n) + attr(row, "n")->offset), "new", fa.table());
    // n has the key of e, so e is deleted and n takes over its node. From here on e dangles.
    EXPECT_EQ(zarn_dict_replace(d, n), n);
    EXPECT_EQ(d->count, 1u);
    EXPECT_EQ(zarn_dict_lookup(d, &k), n);

    zarn_value *other;
    ASSERT_EQ(zarn_value_create2(type("S[other,k[k,i]]"), nullptr, &other), 0);
    // The key attribute looks the same, but the element type is compared by pointer, so a
    // different struct is refused.
    EXPECT_EQ(zarn_dict_replace(d, other), nullptr); // and deleted

    for (int i = 0; i < 10; i++) {
        zarn_slot s = islot(i);
        zarn_dict_get(d, &s);
    }
    // Key 3 is already present, so ten calls add only nine elements.
    EXPECT_EQ(d->count, 10u);
    zarn_dict_clear(d, &k);
    EXPECT_EQ(zarn_dict_lookup(d, &k), nullptr);
    EXPECT_EQ(d->count, 9u);
    zarn_dict_clear(d, &k);
    EXPECT_EQ(d->count, 9u);

    // Removing the element just returned keeps the iteration going.
    std::set<int> seen;
    zarn_dict_iter it;
    for (zarn_value *x = zarn_dict_first(d, &it); x; x = zarn_dict_next(d, &it)) {
        seen.insert(ikey(x));
        if (ikey(x) % 2 == 0)
            zarn_dict_remove(d, x);
    }
    // The nine keys are 0 to 9 without 3. Removing 0, 2, 4, 6 and 8 on the way leaves 1, 5, 7 and
    // 9.
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_EQ(d->count, 4u);
    zarn_dict_reset(D(v));
    EXPECT_EQ(D(v)->count, 0u);
    EXPECT_EQ(D(v)->nbuckets, 0u);
    EXPECT_EQ(zarn_dict_lookup(D(v), &k), nullptr);
    zarn_value_delete(v);
}

// For each key type an element is stored under its own hash and then looked up through a slot
// loaded from the same member. A difference in hashing or in comparing would make the lookup miss.
TEST_F(DictTest, KeySlotsHashLikeElements)
{
    struct Case { const char *key_type; } cases[] = {
        {"c"}, {"C"}, {"h"}, {"H"}, {"i"}, {"I"}, {"q"}, {"Q"}, {"?"}, {"s"}, {"b"}, {"f"}, {"d"},
        {"t[inner]"}, {"a[i,2]"}, {"a[i]"},
    };
    type("S[inner,v[a,i]v[b,s]]");
    int n = 0;
    for (const Case &c : cases) {
        // The cases share one namespace, so each needs a row name of its own.
        std::string row = "row" + std::to_string(n++);
        std::string decl = "S[" + row + ",k[k," + c.key_type + "]v[v,i]]";
        zarn_value *dv = make_dict(decl.c_str(), ("D[t[" + row + "]]").c_str());
        zarn_dict *d = D(dv);
        zarn_type *rt = find(row.c_str())->type;
        zarn_value *el;
        ASSERT_EQ(zarn_value_create2(rt, nullptr, &el), 0);
        // Give the key a non-trivial value by kind.
        zarn_attr *ka = attr(rt, "k");
        zarn_type *kt = zarn_type_look_through(ident_type(ka->ident->children));
        char *m = (char *)zarn_value_data(el) + ka->offset;
        zarn_slot s = {};
        switch (kt->kind) {
        case ZARN_KIND_STRING: zarn_slot_set_ptr(&s, 0, "key"); break;
        // A blob takes two words of the slot: the size in the first and the pointer in the second.
        case ZARN_KIND_BLOB: s.w[0] = 2; zarn_slot_set_ptr(&s, 1, "\x01\x02"); break;
        case ZARN_KIND_FLOAT: case ZARN_KIND_DOUBLE: zarn_slot_set_double(&s, 2.5); break;
        case ZARN_KIND_STRUCT: case ZARN_KIND_FIXARRAY: case ZARN_KIND_DYNARRAY: break;
        default: zarn_slot_set_i64(&s, -3); break;
        }
        // Aggregate members are filled in place, since s carries no value for them; the other
        // kinds are stored from s.
        if (kt->kind == ZARN_KIND_STRUCT) {
            *(int32_t *)m = 11;
            zarn_value_store_string((char **)(m + attr(kt, "b")->offset), "in", fa.table());
        } else if (kt->kind == ZARN_KIND_FIXARRAY) {
            ((int32_t *)m)[0] = 4;
            ((int32_t *)m)[1] = 5;
        } else if (kt->kind == ZARN_KIND_DYNARRAY) {
            zarn_dynarray *da = (zarn_dynarray *)m;
            zarn_vm_dynarray_set_size(da, 2, kt);
            ((int32_t *)da->elements)[1] = 6;
        } else {
            ASSERT_EQ(zarn_value_store_type(kt, m, &s, fa.table()), 0) << c.key_type;
        }
        zarn_slot key = {};
        // The key is read back from the member instead of reusing s, so it has the value as
        // converted to the member's type.
        zarn_value_load_key(kt, m, &key);
        uint32_t h = zarn_dict_hash(d, el);
        ASSERT_EQ(zarn_dict_replace(d, el), el) << c.key_type;
        EXPECT_EQ(zarn_dict_lookup(d, &key), el) << c.key_type;
        EXPECT_EQ(zarn_dict_get(d, &key), el) << c.key_type;
        EXPECT_EQ(d->count, 1u) << c.key_type;
        EXPECT_EQ(h % 64, h % d->nbuckets);
        // el belongs to the dict since the replace, so it is deleted along with dv.
        zarn_value_delete(dv);
    }
}

TEST_F(DictTest, NullAndEmptyStringKeysAreOneKey)
{
    zarn_value *dv = make_dict("S[srow,k[k,s]]", "D[t[srow]]");
    zarn_dict *d = D(dv);
    zarn_value *el;
    ASSERT_EQ(zarn_value_create2(find("srow")->type, nullptr, &el), 0); // key stays NULL
    zarn_value *el2;
    ASSERT_EQ(zarn_value_create2(find("srow")->type, nullptr, &el2), 0);
    zarn_value_store_string((char **)zarn_value_data(el2), "", fa.table());
    EXPECT_EQ(zarn_dict_hash(d, el), zarn_dict_hash(d, el2));
    ASSERT_EQ(zarn_dict_replace(d, el), el);
    zarn_slot empty = {};
    zarn_slot_set_ptr(&empty, 0, "");
    EXPECT_EQ(zarn_dict_lookup(d, &empty), el);
    EXPECT_EQ(zarn_dict_get(d, &empty), el);
    zarn_slot null = {};
    EXPECT_EQ(zarn_dict_lookup(d, &null), el);
    // Both elements count as the same key, so el is deleted here and the count stays at 1.
    ASSERT_EQ(zarn_dict_replace(d, el2), el2);
    EXPECT_EQ(d->count, 1u);
    zarn_value_delete(dv);
}

TEST_F(DictTest, CopyIntoZeroedDestination)
{
    zarn_value *dv = make_dict("S[crow,k[k,i]v[c,s,,\"COMMON\"]]", "D[t[crow]]");
    for (int i = 0; i < 5; i++) {
        zarn_slot s = islot(i);
        ASSERT_NE(zarn_dict_get(D(dv), &s), nullptr);
    }
    // The copy has to own its elements: zarn_dict_delete and zarn_value_delete below each free a
    // full set.
    zarn_dict copy = {};
    ASSERT_EQ(zarn_value_copy(dv->type, &copy, zarn_value_data(dv), fa.table()), 1);
    EXPECT_EQ(copy.count, 5u);
    zarn_slot s = islot(4);
    zarn_value *e = zarn_dict_lookup(&copy, &s);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(*(char **)((char *)zarn_value_data(e) + attr(find("crow")->type, "c")->offset), "COMMON");
    zarn_dict_delete(&copy);
    zarn_value_delete(dv);
}

TEST_F(DictTest, AllocationFailureSweep)
{
    // One whole life of a namespace with a dict in it, returning 0 or the status of the first
    // failure. The cleanup at the end runs whatever st is.
    auto body = [&](zarn_test::FaultAllocator &f) -> int {
        zarn_namespace *n;
        if (zarn_namespace_create(f.table(), &n))
            return 2;
        const char *c = "S[frow,k[k,i]k[s,s]v[v,s,,\"x\"]]D[t[frow]]";
        zarn_type *dt;
        int st = zarn_type_parse2(n, &c, nullptr, &dt);
        zarn_value *v = nullptr;
        if (!st)
            st = zarn_value_create2(dt, nullptr, &v);
        // 200 elements pass the growth point at 129. If that growth is refused, the next insertion
        // tries again, because the count is still above 128.
        for (int i = 0; !st && i < 200; i++) {
            // One slot for each key attribute, in the order of declaration: k, then s.
            zarn_slot keys[2] = {};
            zarn_slot_set_i64(&keys[0], i);
            zarn_slot_set_ptr(&keys[1], 0, "k");
            if (!zarn_dict_get((zarn_dict *)zarn_value_data(v), keys))
                st = 2;
        }
        zarn_value_delete(v);
        zarn_namespace_delete(n);
        zarn_error_clear(&zarn_error_cur);
        return st;
    };
    zarn_test::FaultSweepOptions o;
    o.allow_success_on_failure = true; // a refused growth keeps working
    o.max_runs = 2000;
    EXPECT_TRUE(zarn_test::fault_sweep(body, o));
}

} // namespace
