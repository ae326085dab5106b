// "drift" instances created on several threads at once: the process-wide
// creation counter hands each its own generator word, so no two of them play
// the same sequence. Run under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "runtime/op_interface.h"

namespace {

TEST(DriftCreationStress, InstancesCreatedOnFourThreadsAtOnceAllDiffer) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* drift = registry.find("drift");
    ASSERT_NE(drift, nullptr);

    constexpr int kThreads = 4, kPerThread = 250, kFrames = 4;
    std::vector<std::vector<std::vector<float>>> rendered(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                void* op = drift->k_create(48000.0);
                drift->k_reset(op);
                std::vector<float> out(kFrames);
                float* outs[] = {out.data()};
                drift->k_call(op, nullptr, outs, kFrames);
                drift->k_destroy(op);
                rendered[static_cast<std::size_t>(t)].push_back(out);
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::vector<float>> distinct;
    for (const auto& list : rendered) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
