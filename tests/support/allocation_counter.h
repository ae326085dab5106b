#pragma once
// Counts heap allocations made on the current thread while a CountAllocations
// scope is alive. Every test binary that links allocation_counter.cpp has its
// global operator new replaced by the counting version.

namespace tstest {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
};

// Allocations counted so far, over all threads and scopes.
long countedAllocations();
void resetCountedAllocations();

}  // namespace tstest
