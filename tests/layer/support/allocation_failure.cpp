/*
 * Replaces the global operator new and delete with malloc and free, so that a test can make one
 * chosen allocation of its own thread throw. Arming sets a countdown that each unpaused allocation
 * lowers, and disarming tells whether the failure was reached.
 */
#include "support/allocation_failure.hpp"

#include <cstdlib>
#include <new>

namespace layertest {

namespace {

// Per thread, so other threads of a test (and of the test framework) are never touched.
thread_local bool armed = false;
thread_local bool happened = false;
thread_local std::size_t countdown = 0;
// A counter, not a flag, so pauses can nest.
thread_local int paused = 0;

// With a countdown of 2, two allocations pass (2 to 1, 1 to 0) and the third fails.
bool should_fail() {
    if (!armed || paused > 0) return false;
    if (countdown > 0) {
        --countdown;
        return false;
    }
    // Disarmed before the throw, so allocations made while handling it succeed.
    armed = false;
    happened = true;
    return true;
}

void* allocate(std::size_t size) {
    if (should_fail()) throw std::bad_alloc();
    // malloc(0) may return null, which would read as exhausted memory.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void fail_allocation_after(std::size_t allocations_to_pass) {
    armed = true;
    happened = false;
    countdown = allocations_to_pass;
}

bool disarm_allocation_failure() {
    armed = false;
    return happened;
}

AllocationFailurePause::AllocationFailurePause() { ++paused; }
AllocationFailurePause::~AllocationFailurePause() { --paused; }

}  // namespace layertest

void* operator new(std::size_t size) { return layertest::allocate(size); }
void* operator new[](std::size_t size) { return layertest::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
