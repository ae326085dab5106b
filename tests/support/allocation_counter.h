#pragma once
// Counts heap allocations made on the current thread while a CountAllocations
// scope is alive, and the bytes they hold. Every test binary that links
// allocation_counter.cpp has its global operator new replaced by the counting
// version (aligned forms included).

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

// Bytes allocated minus bytes freed inside counting scopes on this thread
// (the sizes asked for), since the last reset.
long long countedBytes();
// The most countedBytes() has been since the last reset of either.
long long countedPeakBytes();
void resetCountedBytes();
// Starts the peak again from countedBytes() now.
void resetPeakCountedBytes();

// The bytes `work` leaves allocated on this thread (what it builds and keeps).
template <class Work>
long long bytesKeptBy(Work&& work) {
    resetCountedBytes();
    {
        CountAllocations counting;
        work();
    }
    return countedBytes();
}

}  // namespace tstest
