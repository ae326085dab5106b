#include "runtime/large_buffers.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace tshost {

namespace {

constexpr std::uintptr_t kPage = 4096;
// Short enough that a call never holds a rendering thread up for long, long
// enough that the calls cost little beside the pages.
constexpr std::uintptr_t kSlice = std::uintptr_t{256} << 10;

}  // namespace

void mapAhead(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kPage - 1);
    if (!data || end < first + kSlice) return;
    for (std::uintptr_t at = first; at < end; at += kSlice)
        if (madvise(reinterpret_cast<void*>(at), std::min(kSlice, end - at), MADV_POPULATE_WRITE) != 0) return;
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tshost
