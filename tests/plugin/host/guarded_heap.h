#pragma once
// A use-after-free detector for one test program, without a sanitizer build of
// the framework: while a GuardedHeapScope is open, operator new gives each
// block pages of its own, and operator delete makes a guarded block's pages
// inaccessible instead of freeing them, so the first later read or write of
// it faults. The fault is reported on stderr as a use after free, naming the
// block, and ends the program with exit code 1. The program that links
// guarded_heap.cpp has operator new and delete replaced; outside a scope they
// forward to the C library.

#include <cstddef>

namespace tstest {

class GuardedHeapScope {
public:
    GuardedHeapScope();
    ~GuardedHeapScope();
    GuardedHeapScope(const GuardedHeapScope&) = delete;
    GuardedHeapScope& operator=(const GuardedHeapScope&) = delete;
};

// A guarded block of its own, whatever the scope; `what` names it in a report.
void* guardedAllocate(std::size_t size, const char* what);
// Makes a guarded block inaccessible.
void guardedFree(void* block);
// The guarded block, alive or freed, that holds the address; null for none.
const void* guardedBlockHolding(const void* address);

}  // namespace tstest
