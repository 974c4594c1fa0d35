// The user arena: copy rules, short and faulting copies, 32-bit pointers,
// the compat user stack.
#include "runtime_test_util.h"

#include <string.h>

namespace {

class User : public ksim_test::Runtime {};

TEST_F(User, ArenaIsBelow4GAnd32BitPointersAreReal)
{
    char *u = (char *)sim_user_alloc(24);
    ASSERT_NE(u, nullptr);
    EXPECT_LT((uintptr_t)u + 24, 0x100000000ull);
    u32 p32 = (u32)(uintptr_t)u;
    strcpy(u, "hello");
    char k[24];
    EXPECT_EQ(copy_from_user(k, compat_ptr(p32), 24), 0u);
    EXPECT_STREQ(k, "hello");
    EXPECT_EQ(ptr_to_compat(u), p32);
}

TEST_F(User, CopiesWorkOnlyWithinOneBlock)
{
    char *a = (char *)sim_user_alloc(24);
    char *b = (char *)sim_user_alloc(32);
    char k[64] = {0};
    struct {
        const char *what;
        const void *p;
        unsigned long n;
        unsigned long left;
    } cases[] = {
        {"exact", a, 24, 0},
        {"inside", a + 4, 20, 0},
        {"one byte too long", a, 25, 1},
        {"record of the other ABI", a, 32, 8},
        {"null", nullptr, 4, 4},
        {"kernel memory", k, 4, 4},
        {"between blocks", a + 24, 4, 4},
        {"second block", b, 32, 0},
        {"zero bytes of nothing", nullptr, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(copy_from_user(k, c.p, c.n), c.left) << c.what;
        EXPECT_EQ(copy_to_user((void *)c.p, k, c.n), c.left) << c.what;
    }
    sim_user_free(a);
    EXPECT_EQ(copy_from_user(k, a, 4), 4u);
    EXPECT_EQ(sim_violation_count(), 0u);
}

TEST_F(User, FreedBlocksGiveTheArenaBack)
{
    // Twice the arena's size, a block at a time, as a fuzzer or a soak
    // allocates; the block held underneath keeps its bytes.
    char *kept = (char *)sim_user_alloc(16);
    ASSERT_NE(kept, nullptr);
    strcpy(kept, "kept");
    for (int i = 0; i < 4096; i++) {
        void *u = sim_user_alloc(128u << 10);
        ASSERT_NE(u, nullptr) << "allocation " << i;
        sim_user_free(u);
    }
    char k[16];
    EXPECT_EQ(copy_from_user(k, kept, sizeof(k)), 0u);
    EXPECT_STREQ(k, "kept");
}

TEST_F(User, PartialCopyCopiesThePrefix)
{
    char *a = (char *)sim_user_alloc(4);
    memcpy(a, "abcd", 4);
    char k[8] = "xxxxxxx";
    EXPECT_EQ(copy_from_user(k, a + 2, 6), 4u);
    EXPECT_EQ(memcmp(k, "cdxxxxx", 7), 0);
}

TEST_F(User, GetPutUserAndStrings)
{
    u32 *u = (u32 *)sim_user_alloc(4);
    *u = 0xdeadbeef;
    u32 v = 0;
    EXPECT_EQ(get_user(v, u), 0);
    EXPECT_EQ(v, 0xdeadbeefu);
    EXPECT_EQ(put_user(7u, u), 0);
    EXPECT_EQ(*u, 7u);
    u64 *wide = (u64 *)u; // 8 bytes from a 4-byte block
    u64 w = 1;
    EXPECT_EQ(get_user(w, wide), -EFAULT);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(put_user(w, wide), -EFAULT);
    EXPECT_EQ(get_user(v, (u32 *)nullptr), -EFAULT);
    char *s = (char *)sim_user_alloc(6);
    memcpy(s, "abcdef", 6); // no terminator inside the block
    char k[16];
    EXPECT_EQ(strncpy_from_user(k, s, 4), 4);
    EXPECT_EQ(strncpy_from_user(k, s, 16), -EFAULT);
    s[3] = 0;
    EXPECT_EQ(strncpy_from_user(k, s, 16), 3);
    EXPECT_STREQ(k, "abc");
    EXPECT_TRUE(access_ok(VERIFY_READ, s, 6));
    EXPECT_FALSE(access_ok(VERIFY_READ, k, 6));
}

TEST_F(User, InjectedFaults)
{
    char *a = (char *)sim_user_alloc(8);
    char k[8];
    sim_fail("copy_to_user", 0, 1);
    EXPECT_EQ(copy_to_user(a, k, 8), 8u);
    EXPECT_EQ(copy_to_user(a, k, 8), 0u);
    sim_fail("copy_from_user", 1, 1);
    EXPECT_EQ(copy_from_user(k, a, 8), 0u);
    EXPECT_EQ(copy_from_user(k, a, 8), 8u);
}

TEST_F(User, CompatAreaSitsBelowTheSavedStackPointer)
{
    task_struct *t = sim_task_self();
    void *p = vurm_compat_alloc_user_space(32);
    ASSERT_NE(p, nullptr);
    unsigned long sp = t->regs.sp;
    EXPECT_LE((uintptr_t)p + 32, sp);
    EXPECT_GE((uintptr_t)p + 64, sp);
    char k[32] = {1};
    EXPECT_EQ(copy_to_user(p, k, 32), 0u);
    EXPECT_LT((uintptr_t)p, 0x100000000ull);

    sim_compat_alloc_mode(1);
    p = vurm_compat_alloc_user_space(32);
    EXPECT_GT((uintptr_t)p + 32, sp);
    EXPECT_NE(copy_to_user(p, k, 32), 0u);
    sim_compat_alloc_mode(2);
    p = vurm_compat_alloc_user_space(32);
    EXPECT_EQ(copy_to_user(p, k, 32), 32u);
    sim_compat_alloc_mode(0);
    sim_fail("compat_alloc_user_space", 0, 1);
    p = vurm_compat_alloc_user_space(32);
    EXPECT_EQ(copy_to_user(p, k, 32), 32u);
}

} // namespace
