// Test support: makes an allocation of the calling thread fail on purpose, to show what the
// layer does when memory runs out in the middle of a hook. The test binary replaces the global
// operator new (allocation_failure.cpp); nothing changes while no failure is armed.
#pragma once

#include <cstddef>

namespace layertest {

// The allocation after `allocations_to_pass` more successful ones throws std::bad_alloc, once.
void fail_allocation_after(std::size_t allocations_to_pass);
// Disarms a failure that has not happened yet. True when the armed failure did happen.
bool disarm_allocation_failure();

// Allocations of test fixtures (the fake next layer) pass while one of these lives.
class AllocationFailurePause {
public:
    AllocationFailurePause();
    ~AllocationFailurePause();
    AllocationFailurePause(const AllocationFailurePause&) = delete;
    AllocationFailurePause& operator=(const AllocationFailurePause&) = delete;
};

}  // namespace layertest
