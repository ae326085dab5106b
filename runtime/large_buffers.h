#pragma once
// Buffers of many megabytes that are written in full straight after they are
// taken: a long sample's channels, its mip levels and its saved text. Each
// 4 KB page of fresh memory costs a fault on first touch, and a fault is
// dear (an entry to the kernel and back, more so in a virtual machine); the
// kernel maps such a buffer's pages ahead, many per call, at a fraction of
// that. Each call covers a short slice only: a thread that renders audio on
// the same core waits for a call in progress, and one call over hundreds of
// megabytes held its blocks up by hundreds of microseconds.
// The contents and what the caller sees are the same either way.

#include <cstddef>

namespace tshost {

// Has the kernel map the whole pages inside the block, writable, slice by
// slice, before anything writes to it. Advice only: a kernel without it
// changes nothing.
void mapAhead(void* data, std::size_t bytes);

// Empties the container and gives it room for `count` elements, taken anew
// (when it had less room) and mapped ahead as above before anything writes to it.
template <class Container>
void reserveMapped(Container& container, std::size_t count) {
    container.clear();
    container.reserve(count);
    mapAhead(container.data(), count * sizeof(*container.data()));
}

}  // namespace tshost
