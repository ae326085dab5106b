#include "support/allocation_counter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local int countingDepth = 0;
thread_local long long heldBytes = 0;
thread_local long long peakBytes = 0;
std::atomic<long> allocations{0};

// Each block carries the size asked for just before it, and that is what is
// counted. The allocator's usable size would depend on its state: a chunk
// reused from a free list may hold 16 bytes more than asked, a mapped one a
// whole number of pages, and whether a block is mapped depends on what the
// process freed before. So the bytes a build keeps are the same wherever a
// test runs it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted(void* block, std::size_t header, std::size_t size) {
    if (!block) throw std::bad_alloc();
    auto* p = static_cast<unsigned char*>(block) + header;
    std::memcpy(p - sizeof size, &size, sizeof size);
    if (countingDepth > 0) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        heldBytes += static_cast<long long>(size);
        if (heldBytes > peakBytes) peakBytes = heldBytes;
    }
    return p;
}

void* countedAlloc(std::size_t size) {
    if (size > SIZE_MAX - kHeader) throw std::bad_alloc();
    return counted(std::malloc(kHeader + size), kHeader, size);
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    // The header takes a whole alignment step, so the block keeps its alignment.
    const std::size_t alignment = std::max(static_cast<std::size_t>(align), kHeader);
    if (size > SIZE_MAX - 2 * alignment) throw std::bad_alloc();
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (alignment + size + alignment - 1) / alignment * alignment;
    return counted(std::aligned_alloc(alignment, rounded), alignment, size);
}

void countedFree(void* p, std::size_t header = kHeader) noexcept {
    if (!p) return;
    auto* bytes = static_cast<unsigned char*>(p);
    if (countingDepth > 0) {
        std::size_t size = 0;
        std::memcpy(&size, bytes - sizeof size, sizeof size);
        heldBytes -= static_cast<long long>(size);
    }
    std::free(bytes - header);
}

void countedAlignedFree(void* p, std::align_val_t align) noexcept {
    countedFree(p, std::max(static_cast<std::size_t>(align), kHeader));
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
void operator delete(void* p, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
void operator delete[](void* p, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept { countedAlignedFree(p, align); }
// The nothrow forms too (std::stable_sort's buffer uses them): every new here
// must pair with a delete above, which frees its block with std::free.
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
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
    countedAlignedFree(p, align);
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
    countedAlignedFree(p, align);
}
