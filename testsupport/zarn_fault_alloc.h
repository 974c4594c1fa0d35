// Test support: a zarn_allocator that fails on request and tracks blocks.
//
//   zarn_test::FaultAllocator fa;
//   zarn_hashtbl *t = zarn_hashtbl_new(4, fa.table(), ...);   // fa.table() is a zarn_allocator *
//   fa.fail_at(1);          // the next alloc or realloc call fails, later ones succeed
//   ...
//   EXPECT_EQ(fa.leak_report(), "");   // every block given back
//
// Every alloc and realloc call counts as one allocation (numbered from 1
// after construction or after fail_at); free does not.  The allocator is
// thread-safe, so library threads may use it too.
//
//   EXPECT_TRUE(zarn_test::fault_sweep([](zarn_test::FaultAllocator &fa) {
//       ... build and tear down everything on fa.table() ...
//       return status;          // 0 on success, a zarn_status otherwise
//   }));
// runs the body with allocation 1 failing, then 2, 3, ... until a run sees
// no failure.  Each run must return non-zero when its allocation failed
// (0 when none failed), and leave no live block.
#ifndef ZARN_FAULT_ALLOC_H
#define ZARN_FAULT_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_allocator.h>

namespace zarn_test {

class FaultAllocator {
public:
    FaultAllocator();
    // Frees what is still live, so a failed test leaks nothing further.
    ~FaultAllocator();
    FaultAllocator(const FaultAllocator &) = delete;
    FaultAllocator &operator=(const FaultAllocator &) = delete;

    // The table to hand to the library.
    zarn_allocator *table() { return &table_.ops; }

    // Restarts the call count; the nth call from now fails (0: none).  With
    // and_after, every call after it fails too.
    void fail_at(uint64_t n, bool and_after = false);
    // No more failures; the count goes on.
    void fail_never() { fail_at_ = 0; }

    uint64_t calls() const;        // alloc and realloc calls since the last fail_at
    uint64_t failures() const;     // calls refused since the last fail_at
    size_t live_blocks() const;
    size_t live_bytes() const;
    size_t bad_frees() const;      // frees of pointers this allocator did not give out
    // Sizes requested by alloc and realloc, in order, since construction.
    std::vector<size_t> sizes() const;
    void clear_sizes();
    // "" when no block is live, else a line naming the live blocks' sizes.
    std::string leak_report() const;

private:
    struct Table {
        zarn_allocator ops;
        FaultAllocator *owner;
    };
    static void *do_alloc(zarn_allocator *self, size_t size);
    static void *do_realloc(zarn_allocator *self, void *ptr, size_t size);
    static void do_free(zarn_allocator *self, void *ptr);
    bool refuse_locked();

    Table table_;
    mutable std::mutex mutex_;
    uint64_t fail_at_ = 0;
    bool and_after_ = false;
    uint64_t calls_ = 0;
    uint64_t failures_ = 0;
    size_t bad_frees_ = 0;
    std::map<uintptr_t, size_t> blocks_;   // by address, so no freed pointer is kept
    std::vector<size_t> sizes_;
};

struct FaultSweepOptions {
    // Some paths survive a failed allocation by design (a refused optional
    // growth); let their runs return 0.
    bool allow_success_on_failure = false;
    uint64_t max_runs = 100000;
};

::testing::AssertionResult fault_sweep(const std::function<int(FaultAllocator &)> &body,
                                       FaultSweepOptions options = FaultSweepOptions());

} // namespace zarn_test

#endif
