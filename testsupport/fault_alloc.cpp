#include "zarn_fault_alloc.h"

#include <stdlib.h>

#include <sstream>

namespace zarn_test {

FaultAllocator::FaultAllocator()
{
    table_.ops.alloc = do_alloc;
    table_.ops.realloc = do_realloc;
    table_.ops.free = do_free;
    table_.owner = this;
}

FaultAllocator::~FaultAllocator()
{
    for (auto &b : blocks_)
        ::free((void *)b.first);
}

void FaultAllocator::fail_at(uint64_t n, bool and_after)
{
    std::lock_guard<std::mutex> g(mutex_);
    fail_at_ = n;
    and_after_ = and_after;
    calls_ = 0;
    failures_ = 0;
}

uint64_t FaultAllocator::calls() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

uint64_t FaultAllocator::failures() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return failures_;
}

size_t FaultAllocator::live_blocks() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return blocks_.size();
}

size_t FaultAllocator::live_bytes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (auto &b : blocks_)
        n += b.second;
    return n;
}

size_t FaultAllocator::bad_frees() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return bad_frees_;
}

std::vector<size_t> FaultAllocator::sizes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return sizes_;
}

void FaultAllocator::clear_sizes()
{
    std::lock_guard<std::mutex> g(mutex_);
    sizes_.clear();
}

std::string FaultAllocator::leak_report() const
{
    std::lock_guard<std::mutex> g(mutex_);
    if (blocks_.empty())
        return "";
    std::ostringstream s;
    s << blocks_.size() << " block(s) leaked, sizes:";
    for (auto &b : blocks_)
        s << ' ' << b.second;
    return s.str();
}

bool FaultAllocator::refuse_locked()
{
    calls_++;
    if (fail_at_ && (calls_ == fail_at_ || (and_after_ && calls_ > fail_at_))) {
        failures_++;
        return true;
    }
    return false;
}

void *FaultAllocator::do_alloc(zarn_allocator *self, size_t size)
{
    FaultAllocator *fa = ((Table *)self)->owner;
    std::lock_guard<std::mutex> g(fa->mutex_);
    fa->sizes_.push_back(size);
    if (fa->refuse_locked())
        return NULL;
    void *p = ::malloc(size ? size : 1);
    if (p)
        fa->blocks_[(uintptr_t)p] = size;
    return p;
}

void *FaultAllocator::do_realloc(zarn_allocator *self, void *ptr, size_t size)
{
    FaultAllocator *fa = ((Table *)self)->owner;
    std::lock_guard<std::mutex> g(fa->mutex_);
    fa->sizes_.push_back(size);
    uintptr_t old = (uintptr_t)ptr;
    if (ptr && !fa->blocks_.count(old)) {
        fa->bad_frees_++;
        return NULL;
    }
    if (fa->refuse_locked())
        return NULL;
    void *p = ::realloc(ptr, size ? size : 1);
    if (p) {
        if (ptr)
            fa->blocks_.erase(old);
        fa->blocks_[(uintptr_t)p] = size;
    }
    return p;
}

void FaultAllocator::do_free(zarn_allocator *self, void *ptr)
{
    if (!ptr)
        return;
    FaultAllocator *fa = ((Table *)self)->owner;
    std::lock_guard<std::mutex> g(fa->mutex_);
    auto it = fa->blocks_.find((uintptr_t)ptr);
    if (it == fa->blocks_.end()) {
        fa->bad_frees_++;
        return;
    }
    fa->blocks_.erase(it);
    ::free(ptr);
}

::testing::AssertionResult fault_sweep(const std::function<int(FaultAllocator &)> &body,
                                       FaultSweepOptions options)
{
    for (uint64_t n = 1; n <= options.max_runs; n++) {
        FaultAllocator fa;
        fa.fail_at(n);
        int status = body(fa);
        bool failed = fa.failures() > 0;
        if (fa.bad_frees())
            return ::testing::AssertionFailure()
                   << "run failing allocation " << n << ": " << fa.bad_frees()
                   << " free(s) of unknown blocks";
        std::string leaks = fa.leak_report();
        if (!leaks.empty())
            return ::testing::AssertionFailure()
                   << "run failing allocation " << n << ": " << leaks;
        if (!failed) {
            if (status != 0)
                return ::testing::AssertionFailure()
                       << "run without a failed allocation returned " << status;
            return ::testing::AssertionSuccess() << (n - 1) << " failing runs";
        }
        if (status == 0 && !options.allow_success_on_failure)
            return ::testing::AssertionFailure()
                   << "run failing allocation " << n << " returned success";
    }
    return ::testing::AssertionFailure() << "still failing after " << options.max_runs << " runs";
}

} // namespace zarn_test
