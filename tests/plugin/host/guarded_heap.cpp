/*
 * Replaces the global operator new and delete so that, while a scope is open, a block gets its own
 * mmap, is entered in a fixed registry, and on delete is made inaccessible and marked freed. A
 * later access then raises SIGSEGV, and the handler looks the address up to tell such a block from
 * an ordinary crash. Delete goes by the registry, not by the open scopes, so a guarded block may
 * outlive its scope and a malloc block may be deleted inside one. Entries are appended and never
 * removed.
 */
#include "plugin/host/guarded_heap.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

struct Block {
    char* begin;
    std::size_t size;    // as asked for
    std::size_t mapped;  // whole pages
    const char* what;
    bool freed;
};

// Blocks are never unmapped: a freed block keeps its pages, inaccessible.
constexpr int kMaxBlocks = 4096;
// A static array, because a registry that grew on the heap would call back into operator new.
Block blocks[kMaxBlocks];
// Stored with release only after the new entry is filled in, so blockHolding can scan the entries
// below it without the lock.
std::atomic<int> blockCount{0};
std::atomic<int> openScopes{0};
// A spin lock: the registry is used from inside operator new and delete.
std::atomic_flag registryBusy = ATOMIC_FLAG_INIT;

// Not recursive: code holding it must not reach operator new or delete, which could take it again
// and spin forever.
struct RegistryLock {
    RegistryLock() {
        while (registryBusy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~RegistryLock() { registryBusy.clear(std::memory_order_release); }
};

// Compares with the mapped length, so an address in the padding after the asked size also matches.
// Takes no lock, so the fault handler can call it whatever the interrupted thread holds.
Block* blockHolding(const void* address) {
    const auto* a = static_cast<const char*>(address);
    const int count = blockCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        if (a >= blocks[i].begin && a < blocks[i].begin + blocks[i].mapped) return &blocks[i];
    return nullptr;
}

void onFault(int, siginfo_t* info, void*) {
    const Block* block = blockHolding(info->si_addr);
    if (!block || !block->freed) {
        signal(SIGSEGV, SIG_DFL);  // not ours: the fault repeats and ends the program as usual
        return;
    }
    char text[256];
    const int n = std::snprintf(text, sizeof text, "use after free: %td bytes into a freed block of %zu bytes (%s)\n",
                                static_cast<const char*>(info->si_addr) - block->begin, block->size, block->what);
    // snprintf returns the length before truncation, so it is capped at 255, the most characters
    // the 256-byte buffer holds before its terminator.
    if (n > 0) (void)!write(STDERR_FILENO, text, static_cast<size_t>(std::min(n, int(sizeof text) - 1)));
    _exit(1);
}

void installFaultHandler() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

void* mapBlock(std::size_t size, const char* what) {
    installFaultHandler();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, sizes 0 and 1 map 4096 bytes and 4097 maps
    // 8192.
    const std::size_t mapped = (std::max<std::size_t>(size, 1) + page - 1) / page * page;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    RegistryLock lock;
    const int count = blockCount.load(std::memory_order_relaxed);
    // Freed entries still count, so this limits the blocks guarded over the whole run; past it,
    // allocate falls back to malloc and guardedAllocate throws.
    if (count == kMaxBlocks) {
        munmap(p, mapped);
        return nullptr;
    }
    blocks[count] = {static_cast<char*>(p), size, mapped, what, false};
    blockCount.store(count + 1, std::memory_order_release);
    return p;
}

// True when the block was guarded (and is now inaccessible).
bool unmapBlock(void* p) {
    // Spares each delete the lock until the first block has been guarded.
    if (blockCount.load(std::memory_order_acquire) == 0) return false;
    RegistryLock lock;
    Block* block = blockHolding(p);
    if (!block || block->begin != p || block->freed) return false;
    mprotect(block->begin, block->mapped, PROT_NONE);
    block->freed = true;
    return true;
}

void* allocate(std::size_t size) noexcept {
    if (openScopes.load(std::memory_order_acquire) > 0)
        if (void* p = mapBlock(size, "operator new")) return p;
    // operator new must return a non-null pointer even for size 0, which malloc does not promise.
    return std::malloc(std::max<std::size_t>(size, 1));
}

void release(void* p) noexcept {
    if (p && !unmapBlock(p)) std::free(p);
}

}  // namespace

namespace tstest {

// A process-wide count, so scopes may nest or overlap, and allocations on every thread are guarded
// until the last one closes.
GuardedHeapScope::GuardedHeapScope() { openScopes.fetch_add(1, std::memory_order_acq_rel); }
GuardedHeapScope::~GuardedHeapScope() { openScopes.fetch_sub(1, std::memory_order_acq_rel); }

void* guardedAllocate(std::size_t size, const char* what) {
    void* p = mapBlock(size, what);
    if (!p) throw std::bad_alloc();
    return p;
}

void guardedFree(void* block) { unmapBlock(block); }

const void* guardedBlockHolding(const void* address) {
    const Block* block = blockHolding(address);
    return block ? block->begin : nullptr;
}

}  // namespace tstest

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
