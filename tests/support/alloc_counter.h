// Counts the allocations a test program makes while it is told to.
//
// Link tests/support/alloc_counter.cpp into the program once (the CMake
// target qorv_test_alloc_counter does it, with the linker options it needs).
// Without sanitizers it replaces malloc and friends for the whole process, so
// the C library, every shared library and operator new are counted too.
// Under AddressSanitizer, which owns the allocator, only the calls made by the
// objects linked into the program itself are counted, through the linker's
// --wrap. Counting is process-wide and not thread-safe: count one thing at a
// time, from one thread.
#pragma once

#include <cstddef>

namespace qorv_test {

// Starts counting allocations from zero.
void start_counting_allocations();

// Stops counting; returns the allocations counted since the last start.
long stop_counting_allocations();

// Bytes asked for by the allocations counted since the last start (their
// sum, so at least the peak of the heap's growth over that time), and the
// largest single one.
unsigned long long counted_allocation_bytes();
size_t largest_counted_allocation();

// Runs `f` and returns the allocations it made.
template <class F>
long allocations_of(F &&f)
{
    start_counting_allocations();
    f();
    return stop_counting_allocations();
}

} // namespace qorv_test
