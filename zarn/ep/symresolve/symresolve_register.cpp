// The process-wide hand-over of the memory-map operations to aggregators.
// It lives with the operations, not the aggregator, so the aggregator can
// run without them and neither part depends on the other's registration.
#include <zarn/zarn_symresolve.h>

#include <atomic>

namespace {
std::atomic<const symresolve_ops *> registered_ops{nullptr};
}

extern "C" void aggregator_symresolve_register(const symresolve_ops *ops)
{
    registered_ops.store(ops, std::memory_order_release);
}

extern "C" const symresolve_ops *aggregator_symresolve_ops(void)
{
    return registered_ops.load(std::memory_order_acquire);
}
