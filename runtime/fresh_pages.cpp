#include "runtime/fresh_pages.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tshost {

void mapFreshPages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Memory malloc hands back is often mapped already; a call for such a page
    // would cost as much as mapping it, so the kernel is asked which pages are
    // in place, a stretch at a time, and only the others are mapped.
    constexpr std::uintptr_t kPagesAsked = 64;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (!data || bytes == 0) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = start + bytes;
    std::array<unsigned char, kPagesAsked> inPlace{};
    for (std::uintptr_t at = start & ~(page - 1); at < end;) {
        const std::uintptr_t pages = std::min(kPagesAsked, (end - at + page - 1) / page);
        if (mincore(reinterpret_cast<void*>(at), pages * page, inPlace.data()) != 0) return;
        for (std::uintptr_t i = 0; i < pages; ++i, at += page)
            if (!(inPlace[i] & 1) && madvise(reinterpret_cast<void*>(at), page, MADV_POPULATE_WRITE) != 0)
                return;  // e.g. a kernel before 5.14: the writes map the pages
    }
#endif
}

}  // namespace tshost
