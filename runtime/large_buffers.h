#pragma once
// Buffers of many megabytes that are written in full straight after they are
// taken: a long sample's channels, its mip levels and its saved text. Each
// 4 KB page of fresh memory costs the kernel a fault on first touch; asked for
// in 2 MB pages where the system allows (transparent huge pages), such a
// buffer is mapped in a few hundred faults instead of tens of thousands.
// The contents and what the caller sees are the same either way.

#include <cstddef>

namespace tshost {

// Advises the kernel to back the whole 2 MB pages inside the block with huge
// pages; blocks too small to hold two are left alone. Advice only: nothing is
// touched and a refusal changes nothing.
void adviseLargePages(void* data, std::size_t bytes);

// Empties the container and gives it room for `count` elements, taken anew
// (when it had less room) and advised as above before anything writes to it.
template <class Container>
void reserveLarge(Container& container, std::size_t count) {
    container.clear();
    container.reserve(count);
    adviseLargePages(container.data(), count * sizeof(*container.data()));
}

}  // namespace tshost
