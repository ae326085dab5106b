#include "support/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local int countingDepth = 0;
thread_local long long heldBytes = 0;
thread_local long long peakBytes = 0;
std::atomic<long> allocations{0};

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    if (countingDepth > 0) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        heldBytes += static_cast<long long>(malloc_usable_size(p));
        if (heldBytes > peakBytes) peakBytes = heldBytes;
    }
    return p;
}

void* countedAlloc(std::size_t size) { return counted(std::malloc(size ? size : 1)); }

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    const auto alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    return counted(std::aligned_alloc(alignment, rounded ? rounded : alignment));
}

void countedFree(void* p) noexcept {
    if (p && countingDepth > 0) heldBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

template <class Alloc>
void* nothrowAlloc(Alloc alloc) noexcept {
    try {
        return alloc();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

namespace tstest {

CountAllocations::CountAllocations() { ++countingDepth; }
CountAllocations::~CountAllocations() { --countingDepth; }
long countedAllocations() { return allocations.load(std::memory_order_relaxed); }
void resetCountedAllocations() { allocations.store(0, std::memory_order_relaxed); }
long long countedBytes() { return heldBytes; }
long long countedPeakBytes() { return peakBytes; }
void resetCountedBytes() { heldBytes = peakBytes = 0; }
void resetPeakCountedBytes() { peakBytes = heldBytes; }

}  // namespace tstest

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): every new here
// must pair with the delete above, which frees with std::free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return nothrowAlloc([&] { return countedAlloc(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return nothrowAlloc([&] { return countedAlloc(size); });
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return nothrowAlloc([&] { return countedAlignedAlloc(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return nothrowAlloc([&] { return countedAlignedAlloc(size, align); });
}
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedFree(p); }
