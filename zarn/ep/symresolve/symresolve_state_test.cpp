// Creating and deleting states, the error handler, and the hand-over of
// the operations to aggregators.
#include "symresolve_test_util.h"

using namespace symresolve_test;

namespace {

class SymresolveStateTest : public SymresolveTest {};

TEST_F(SymresolveStateTest, CreateChecksItsArguments)
{
    symresolve_state *s = reinterpret_cast<symresolve_state *>(1);
    EXPECT_EQ(ops()->actions_create(delta_type, nullptr, &s), 2);
    EXPECT_EQ(s, nullptr);
    s = reinterpret_cast<symresolve_state *>(1);
    EXPECT_EQ(ops()->actions_create(type("S[other,v[x,Q]]"), fa.table(), &s), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ops()->actions_create(nullptr, fa.table(), &s), 1);
    EXPECT_EQ(s, nullptr);
}

TEST_F(SymresolveStateTest, CreateKnowsWhichTableItServes)
{
    EXPECT_NE(st->delta_entry_type, nullptr);
    EXPECT_EQ(st->delta_entry_type, zarn_type_look_through(type("t[zarn.mm_delta_entry]")));
    symresolve_state *s = nullptr;
    ASSERT_EQ(ops()->actions_create(no_delta_type, fa.table(), &s), 0);
    extra.push_back(s);
    EXPECT_EQ(s->delta_entry_type, nullptr);
    // A typedef of the delta table serves as well.
    symresolve_state *t = nullptr;
    ASSERT_EQ(ops()->actions_create(type("T[mm_alias,t[zarn.mm_delta]]"), fa.table(), &t), 0);
    extra.push_back(t);
    EXPECT_NE(t->delta_entry_type, nullptr);
}

TEST_F(SymresolveStateTest, CreateInNamespaceWithoutNaturesFails)
{
    zarn_namespace *bare = nullptr;
    ASSERT_EQ(zarn_namespace_create(fa.table(), &bare), 0);
    const char *c = "S[zarn.mm_no_delta]";
    zarn_type *t = nullptr;
    ASSERT_EQ(zarn_type_parse2(bare, &c, nullptr, &t), 0);
    symresolve_state *s = nullptr;
    EXPECT_NE(ops()->actions_create(t, fa.table(), &s), 0);
    EXPECT_EQ(s, nullptr);
    zarn_namespace_delete(bare);
    zarn_error_clear(&zarn_error_cur);
}

TEST_F(SymresolveStateTest, DefaultErrorHandlerWritesStandardError)
{
    symresolve_state *s = nullptr;
    ASSERT_EQ(ops()->actions_create(no_delta_type, fa.table(), &s), 0);
    extra.push_back(s);
    quiet(s);
    ops()->set_errhandler(s, nullptr, &messages);
    void *delta = new_delta();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ops()->mm_gen_delta(s, delta), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Attempting to generate delta when no output table type provided");
    EXPECT_TRUE(messages.empty());
}

TEST_F(SymresolveStateTest, AggregatorReceivesTheTable)
{
    aggregator_symresolve_register(nullptr);
    EXPECT_EQ(aggregator_symresolve_ops(), nullptr);
    symresolve_aggregator_ini();
    const symresolve_ops *o = aggregator_symresolve_ops();
    ASSERT_EQ(o, symresolve_get_ops());
    // Slots are reached by position: drive a few through the table.
    uint64_t g = 9;
    EXPECT_EQ(o->mm_update(st, 5, 0x1000, 0x1000, 0, "a"), 0);
    EXPECT_EQ(o->mm_current_gen(st, 5, &g), 0);
    EXPECT_EQ(g, 1u);
    EXPECT_EQ(o->address_space_clone(st, 5, 5), 1);
    EXPECT_EQ(o->address_space_delete(st, 5), 0);
    EXPECT_EQ(o->mm_flush(st), 0);
    EXPECT_EQ(zarn_symresolve::space_find(st, 5), nullptr);
    aggregator_symresolve_register(nullptr);
}

// Every allocation of creation, of the operations a snapshot cycle uses,
// and of deletion may fail: a failure is reported and nothing leaks.
TEST(SymresolveFaultSweep, CreateAndUse)
{
    ASSERT_EQ(zarn_lib_init(), 0);
    zarn_lock();
    ::testing::AssertionResult swept = zarn_test::fault_sweep([](zarn_test::FaultAllocator &fa) {
        const symresolve_ops *o = symresolve_get_ops();
        zarn_namespace *ns = nullptr;
        int status = zarn_namespace_create(fa.table(), &ns);
        if (status)
            return status;
        zarn_type *delta_type = nullptr;
        const char *c = delta_decls();
        symresolve_state *tx = nullptr, *rx = nullptr;
        zarn_value *delta = nullptr;
        uint64_t g = 0;
        if (!(status = zarn_type_parse2(ns, &c, nullptr, &delta_type)) &&
            !(status = o->actions_create(delta_type, fa.table(), &tx)) &&
            !(status = o->actions_create(delta_type, fa.table(), &rx)) &&
            !(status = zarn_value_create2(delta_type, nullptr, &delta)) &&
            !(status = o->mm_update(tx, 5, 0x1000, 0x3000, 0, "a")) &&
            !(status = o->mm_update(tx, 5, 0x2000, 0x1000, 0, "b")) &&
            !(status = o->mm_current_gen(tx, 5, &g)) &&
            !(status = o->address_space_clone(tx, 5, 6)) &&
            !(status = o->mm_current_gen(tx, 6, &g)) &&
            !(status = o->mm_gen_delta(tx, zarn_value_data(delta))) &&
            !(status = o->mm_delta(rx, zarn_value_data(delta))))
            status = o->mm_flush(rx);
        zarn_value_delete(delta);
        o->actions_delete(tx);
        o->actions_delete(rx);
        zarn_namespace_delete(ns);
        zarn_error_clear(&zarn_error_cur);
        return status;
    });
    EXPECT_TRUE(swept);
    // Creation alone allocates a few dozen blocks; the cycle many more.
    EXPECT_STRNE(swept.message(), "0 failing runs");
    zarn_unlock();
}

} // namespace
