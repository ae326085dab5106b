#pragma once
// Counts what a thread does that an audio thread must not: heap allocations
// and frees (operator new and delete, and the malloc family beneath every
// other allocator, FFTW's buffers and plans among them) and mutex locks and
// condition or semaphore waits. The program that links audio_thread_probe.cpp
// has those functions replaced by counting ones that forward to the C and
// C++ libraries; linked with --export-dynamic, it exports them, so a plug-in
// loaded into it binds to them as well. Only calls made on a thread inside a
// ProbeScope are counted. Locks taken by code the caller names as known (the
// framework's own, see audio_thread_check.cpp) are counted apart.

#include <cstdint>
#include <string>
#include <vector>

namespace tstest {

enum class ProbedCall { kNew, kDelete, kMalloc, kFree, kLock, kWait, kKnownLock, kCount };

struct ProbedCosts {
    long calls[static_cast<int>(ProbedCall::kCount)] = {};
    long fftw = 0;  // the allocations among them that FFTW made (its buffers and plans)

    long operator[](ProbedCall c) const { return calls[static_cast<int>(c)]; }
    // Every call counted but the known locks.
    long unexpected() const;
    // "3 new, 3 delete, 1 lock (2 in FFTW)"; "none" when nothing was counted.
    std::string text() const;
};

class ProbeScope {
public:
    ProbeScope();
    ~ProbeScope();
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
};

// Code (address ranges) whose locks count as known; set before probing.
struct CodeRange {
    const void* begin;
    const void* end;
};
void setKnownLockSites(const std::vector<CodeRange>& sites);

// Everything counted since the last reset, over all threads.
ProbedCosts probedCosts();
void resetProbedCosts();

// The first few unexpected calls since the last reset, one a line: the call and
// the library and offset of the code that made it (for addr2line).
std::string firstProbedCallers();

}  // namespace tstest
