/*
 * Replaces the program's heap, locking and waiting functions with wrappers that record the call
 * and then forward it to the C library. Each wrapper hands its return address to note, which
 * counts only while the calling thread is inside a ProbeScope. The totals are shared by all
 * threads, while the scope depth and the re-entry guard belong to each thread. The known lock
 * ranges are plain data read without synchronisation, so they must be set before any thread is
 * probed.
 */
#include "plugin/host/audio_thread_probe.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

// glibc's own allocator, under the names it exports for wrappers like these.
extern "C" {
// Forwarding to these names instead of malloc and free keeps the wrappers from calling themselves,
// and needs no symbol lookup, which could itself allocate.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

using tstest::ProbedCall;

constexpr int kKinds = static_cast<int>(ProbedCall::kCount);
// Indexed by the value of ProbedCall, so the order must follow that enum.
constexpr const char* kNames[kKinds] = {"new", "delete", "malloc", "free", "lock", "wait", "known lock"};
constexpr int kKeptCallers = 8;
constexpr int kMaxKnownLockSites = 8;

struct Caller {
    ProbedCall call;
    const void* address;
};

// A depth, not a flag, so scopes can nest: after two scopes open and the inner one ends, it is 1
// and calls still count.
thread_local int probing = 0;
thread_local bool noting = false;
std::atomic<long> counts[kKinds];
std::atomic<long> fftwAllocations{0};
// Keeps rising after keptCallers is full, so it must be clamped before it is used as a number of
// entries.
std::atomic<int> callersSeen{0};
Caller keptCallers[kKeptCallers];
tstest::CodeRange knownLockSites[kMaxKnownLockSites];
int knownLockSiteCount = 0;

// Matches the path of the loaded object that holds the address, so an FFTW linked statically into
// another library is not recognised. An address in no loaded object gives false.
bool inFftw(const void* address) {
    Dl_info info;
    return dladdr(address, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libfftw3");
}

// The end of a range is exclusive: with begin 0x1000 and end 0x1040, 0x103f matches and 0x1040
// does not.
bool knownLockSite(const void* address) {
    for (int i = 0; i < knownLockSiteCount; ++i)
        if (address >= knownLockSites[i].begin && address < knownLockSites[i].end) return true;
    return false;
}

// Counts a call that the code at `caller` made, when this thread is probed.
void note(ProbedCall call, const void* caller) {
    if (probing == 0 || noting) return;
    noting = true;  // nothing the counting itself calls is counted
    // Reclassified before counting, so a known lock adds nothing to kLock and takes up no slot
    // among the kept callers.
    if (call == ProbedCall::kLock && knownLockSite(caller)) call = ProbedCall::kKnownLock;
    counts[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
    // An FFTW allocation raises this total as well as that of its own kind, so the two must not be
    // added together.
    if ((call == ProbedCall::kNew || call == ProbedCall::kMalloc) && inFftw(caller))
        fftwAllocations.fetch_add(1, std::memory_order_relaxed);
    if (call != ProbedCall::kKnownLock) {
        // The atomic increment gives concurrent threads different slots. The ninth call gets slot
        // 8, which is counted but not stored.
        const int slot = callersSeen.fetch_add(1, std::memory_order_relaxed);
        if (slot < kKeptCallers) keptCallers[slot] = {call, caller};
    }
    noting = false;
}

// Goes straight to the C library, so one operator new counts as kNew and not also as kMalloc.
void* allocate(std::size_t size, std::size_t alignment, const void* caller) {
    note(ProbedCall::kNew, caller);
    // operator new must return a non-null pointer even for zero bytes, whereas malloc(0) may
    // return null, which allocateOrThrow would take for a failure.
    if (size == 0) size = 1;
    // The plain forms pass alignment 0 and so use malloc. Where max_align_t is aligned to 16, a
    // request for 64 goes to memalign; glibc frees both kinds of block the same way, so release
    // needs no alignment.
    return alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment, const void* caller) {
    if (void* p = allocate(size, alignment, caller)) return p;
    throw std::bad_alloc();
}

void release(void* p, const void* caller) {
    if (p) note(ProbedCall::kDelete, caller);
    __libc_free(p);
}

// The next definition of a function this program replaces: the C library's.
template <class Function>
Function next(std::atomic<Function>& slot, const char* name) {
    // Relaxed order is enough: threads that race here look up the same name and store the same
    // pointer.
    Function f = slot.load(std::memory_order_relaxed);
    if (!f) {
        // RTLD_NEXT skips this program's own definition; a default lookup could find the wrapper
        // again and recurse without end.
        f = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_relaxed);
    }
    return f;
}

}  // namespace

namespace tstest {

// With 3 new, 1 lock and 5 known locks this gives 4. The fftw figure is left out because kNew and
// kMalloc already include it.
long ProbedCosts::unexpected() const {
    long sum = 0;
    for (int k = 0; k < kKinds; ++k)
        if (k != static_cast<int>(ProbedCall::kKnownLock)) sum += calls[k];
    return sum;
}

std::string ProbedCosts::text() const {
    std::string out;
    for (int k = 0; k < kKinds; ++k)
        if (calls[k] > 0) out += (out.empty() ? "" : ", ") + std::to_string(calls[k]) + " " + kNames[k];
    if (fftw > 0) out += " (" + std::to_string(fftw) + " allocations in FFTW)";
    return out.empty() ? "none" : out;
}

// Replaces the earlier set; ranges past the eighth are dropped.
void setKnownLockSites(const std::vector<CodeRange>& sites) {
    knownLockSiteCount = static_cast<int>(std::min<size_t>(sites.size(), kMaxKnownLockSites));
    std::copy_n(sites.begin(), knownLockSiteCount, knownLockSites);
}

// The depth is thread-local, so a scope must end on the thread that began it.
ProbeScope::ProbeScope() { ++probing; }
ProbeScope::~ProbeScope() { --probing; }

// Each total is read separately, so calls made meanwhile may show in some and not in others.
ProbedCosts probedCosts() {
    ProbedCosts costs;
    for (int k = 0; k < kKinds; ++k) costs.calls[k] = counts[k].load(std::memory_order_relaxed);
    costs.fftw = fftwAllocations.load(std::memory_order_relaxed);
    return costs;
}

void resetProbedCosts() {
    for (auto& c : counts) c.store(0, std::memory_order_relaxed);
    fftwAllocations.store(0, std::memory_order_relaxed);
    // The old entries stay in keptCallers, but a zero here puts them out of reach until they are
    // overwritten.
    callersSeen.store(0, std::memory_order_relaxed);
}

std::string firstProbedCallers() {
    std::string out;
    const int kept = std::min(callersSeen.load(std::memory_order_relaxed), kKeptCallers);
    for (int i = 0; i < kept; ++i) {
        const Caller& c = keptCallers[i];
        Dl_info info{};
        char line[512];
        // The offset is the address less the load base: 0x7f0000001234 in a library at
        // 0x7f0000000000 prints as +0x1234.
        if (dladdr(c.address, &info) != 0 && info.dli_fname)
            std::snprintf(line, sizeof line, "    %s from %s+0x%zx\n", kNames[static_cast<int>(c.call)], info.dli_fname,
                          static_cast<size_t>(static_cast<const char*>(c.address) - static_cast<const char*>(info.dli_fbase)));
        else
            std::snprintf(line, sizeof line, "    %s from %p\n", kNames[static_cast<int>(c.call)], c.address);
        out += line;
    }
    return out;
}

}  // namespace tstest

// ------------------------------------------------------------------ operator new and delete

#define CALLER __builtin_return_address(0)

// CALLER has to be expanded in each operator itself, since inside allocate it would name the
// operator, not the code that called it.
void* operator new(std::size_t n) { return allocateOrThrow(n, 0, CALLER); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0, CALLER); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a), CALLER); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, std::size_t(a), CALLER); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, CALLER); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, CALLER); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a), CALLER);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a), CALLER);
}
void operator delete(void* p) noexcept { release(p, CALLER); }
void operator delete[](void* p) noexcept { release(p, CALLER); }
void operator delete(void* p, std::size_t) noexcept { release(p, CALLER); }
void operator delete[](void* p, std::size_t) noexcept { release(p, CALLER); }
void operator delete(void* p, std::align_val_t) noexcept { release(p, CALLER); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p, CALLER); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p, CALLER); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p, CALLER); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, CALLER); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, CALLER); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p, CALLER); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p, CALLER); }

// ------------------------------------------------------------------ the C library

extern "C" {

void* malloc(size_t size) noexcept {
    note(ProbedCall::kMalloc, CALLER);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    note(ProbedCall::kMalloc, CALLER);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
    // Counts as one kMalloc whether the block grows in place or moves; the release of an old block
    // is not counted as kFree.
    note(ProbedCall::kMalloc, CALLER);
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
    note(ProbedCall::kMalloc, CALLER);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    note(ProbedCall::kMalloc, CALLER);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    note(ProbedCall::kMalloc, CALLER);
    // Reported through the return value, with *out untouched. An alignment of 24 passes the first
    // test with 8-byte pointers, but 24 & 23 is 16, so it is refused.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) noexcept {
    if (p) note(ProbedCall::kFree, CALLER);
    __libc_free(p);
}

// Locks taken and waits: a try-lock never waits and is not counted.
int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    static std::atomic<int (*)(pthread_mutex_t*)> real;
    // Counted before forwarding, so a lock counts whether or not it is contended.
    note(ProbedCall::kLock, CALLER);
    return next(real, "pthread_mutex_lock")(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
    static std::atomic<int (*)(pthread_rwlock_t*)> real;
    note(ProbedCall::kLock, CALLER);
    return next(real, "pthread_rwlock_rdlock")(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
    static std::atomic<int (*)(pthread_rwlock_t*)> real;
    note(ProbedCall::kLock, CALLER);
    return next(real, "pthread_rwlock_wrlock")(l);
}
// Unlike the mutex wrappers this is not noexcept: it is a cancellation point, and glibc cancels a
// thread by unwinding its stack, which a noexcept function would turn into termination.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*)> real;
    note(ProbedCall::kWait, CALLER);
    return next(real, "pthread_cond_wait")(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    static std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)> real;
    note(ProbedCall::kWait, CALLER);
    return next(real, "pthread_cond_timedwait")(c, m, t);
}
int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t) {
    static std::atomic<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)> real;
    note(ProbedCall::kWait, CALLER);
    return next(real, "pthread_cond_clockwait")(c, m, clock, t);
}
int sem_wait(sem_t* s) {
    static std::atomic<int (*)(sem_t*)> real;
    // Counts even when the semaphore is positive and the call returns at once.
    note(ProbedCall::kWait, CALLER);
    return next(real, "sem_wait")(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
    static std::atomic<int (*)(sem_t*, const struct timespec*)> real;
    note(ProbedCall::kWait, CALLER);
    return next(real, "sem_timedwait")(s, t);
}
// A spin lock that gives up its time slice (JUCE's SpinLock does after a few tries).
int sched_yield() noexcept {
    static std::atomic<int (*)()> real;
    // Each yield counts, so one spin on a contended lock can add several waits.
    note(ProbedCall::kWait, CALLER);
    return next(real, "sched_yield")();
}

}  // extern "C"
