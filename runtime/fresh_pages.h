// Large buffers taken on the message thread, mapped before their first write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tshost {

// Maps every page that [data, data + bytes) touches before anything writes it.
// A page's first write otherwise faults into the kernel; in a virtual machine
// each such fault costs several exits to the hypervisor, and asking the kernel
// to map the page costs about a third less. One page a call, so that a thread
// sharing the core waits no longer behind a call than behind one fault. Where
// the kernel cannot do it, the writes map the pages. Never on the audio thread.
void mapFreshPages(void* data, std::size_t bytes);

// Below this, new memory is not worth mapping ahead.
constexpr std::size_t kFreshPagesWorthMapping = std::size_t{1} << 20;

// Fills a vector with count zeros. When that takes a megabyte or more of new
// memory, its pages are mapped a little ahead of the zeros: each stretch is
// written while the kernel's own writes to it are still in the cache, so the
// mapping does not cost the other threads on the core their cached data.
template <class T>
void assignFreshZeros(std::vector<T>& values, std::size_t count) {
    constexpr std::size_t kStretch = (std::size_t{64} << 10) / sizeof(T);
    if (values.capacity() >= count || count * sizeof(T) < kFreshPagesWorthMapping) {
        values.assign(count, T{});
        return;
    }
    values = {};
    values.reserve(count);
    while (values.size() < count) {
        const std::size_t next = std::min(count, values.size() + kStretch);
        mapFreshPages(values.data() + values.size(), (next - values.size()) * sizeof(T));
        values.resize(next);
    }
}

}  // namespace tshost
