// The store of results that op instances share: one computation per key while
// any instance holds the result (also when many ask at once), none shared
// across keys, and a result freed with its last holder.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ops/common/shared_results.h"

namespace {

using Results = kelm::dsp::SharedResults<int, std::vector<int>>;

// Fills a result with 100 copies of its key and counts the computations.
struct CountingCompute {
    int key;
    std::atomic<int>* computed;
    void operator()(std::vector<int>& value) const {
        computed->fetch_add(1);
        value.assign(100, key);
    }
};

TEST(SharedResults, EachKeyIsComputedOnceWhileAHolderLivesAndAgainAfterTheLastIsGone) {
    Results results;
    std::atomic<int> computed{0};
    auto first = results.obtain(1, CountingCompute{1, &computed});
    auto second = results.obtain(1, CountingCompute{1, &computed});
    auto other = results.obtain(2, CountingCompute{2, &computed});
    EXPECT_EQ(computed.load(), 2);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(*first, std::vector<int>(100, 1));
    EXPECT_EQ(*other, std::vector<int>(100, 2));

    first.reset();
    EXPECT_EQ(results.obtain(1, CountingCompute{1, &computed}).get(), second.get());
    EXPECT_EQ(computed.load(), 2);
    second.reset();
    const auto again = results.obtain(1, CountingCompute{1, &computed});
    EXPECT_EQ(computed.load(), 3);
    EXPECT_EQ(*again, std::vector<int>(100, 1));
}

TEST(SharedResults, ManyThreadsAskingForOneKeyAtOnceComputeItOnceAndAllSeeItWhole) {
    Results results;
    std::atomic<int> computed{0}, waiting{0};
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<const std::vector<int>>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            waiting.fetch_add(1);
            while (waiting.load() < kThreads) {
            }
            seen[t] = results.obtain(7, CountingCompute{7, &computed});
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(computed.load(), 1);
    for (const auto& result : seen) {
        EXPECT_EQ(result.get(), seen[0].get());
        EXPECT_EQ(*result, std::vector<int>(100, 7));
    }
}

}  // namespace
