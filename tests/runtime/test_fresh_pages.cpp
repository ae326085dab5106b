#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "runtime/fresh_pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Whatever the vector held and however long it gets, it ends up holding
// exactly count zeros: across the megabyte where its pages start to be mapped
// ahead and across the ends of the stretches mapped at a time.
TEST(FreshPages, AVectorGetsExactlyCountZerosWhateverItHeld) {
    constexpr std::size_t kMapped = (std::size_t{1} << 20) / sizeof(float);
    for (std::size_t count : {std::size_t{0}, std::size_t{5}, kMapped - 1, kMapped, kMapped + 16383, 3 * kMapped + 7}) {
        for (std::size_t held : {std::size_t{0}, std::size_t{3}, count + 100}) {
            std::vector<float> values(held, -1.5f);
            tshost::assignFreshZeros(values, count);
            ASSERT_EQ(values.size(), count) << "held " << held;
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], 0.0f) << i << " of " << count << ", held " << held;
        }
    }
}

// Mapping pages that are already written keeps what they hold, the pages the
// range only partly covers included.
TEST(FreshPages, MappingWrittenPagesKeepsTheirValues) {
    std::vector<uint32_t> values(3 << 18);
    std::iota(values.begin(), values.end(), 7u);
    tshost::mapFreshPages(values.data() + 1001, 600000 * sizeof(uint32_t));
    tshost::mapFreshPages(values.data(), values.size() * sizeof(uint32_t));
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i + 7u) << i;
}

#if defined(__linux__)
// Fresh pages that the range touches are in place afterwards, and only those:
// a page left out would fault at its first write after all.
TEST(FreshPages, EveryPageTheRangeTouchesIsMappedAndNoOther) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPages = 200;
    void* memory = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    madvise(memory, kPages * page, MADV_NOHUGEPAGE);  // one page at a time, whatever the system's default
    auto* bytes = static_cast<unsigned char*>(memory);
    bytes[150 * page] = 1;  // a written page among the fresh ones
    tshost::mapFreshPages(bytes + 3 * page + 100, 170 * page);  // pages 3 to 173, the last one partly
    std::vector<unsigned char> inPlace(kPages);
    ASSERT_EQ(mincore(memory, kPages * page, inPlace.data()), 0);
    for (std::size_t i = 0; i < kPages; ++i) EXPECT_EQ(inPlace[i] & 1, i >= 3 && i <= 173 ? 1 : 0) << "page " << i;
    EXPECT_EQ(bytes[150 * page], 1);
    munmap(memory, kPages * page);
}
#endif
