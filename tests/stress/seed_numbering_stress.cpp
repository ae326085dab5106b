// Ops that seed each instance from its creation number ("drift",
// "circuitChaos"), built on four threads at once as four engines would be:
// within one build every instance plays its own sequence, and every build
// numbers from the same start, so the same graph built again, on any thread
// and whatever else is being built, plays the same sequences. Run under
// ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "runtime/instance_numbers.h"
#include "runtime/op_interface.h"

namespace {

TEST(SeedNumberingStress, BuildsOnFourThreadsAtOnceEachGiveTheirInstancesTheSameDistinctSequences) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    for (const char* key : {"drift", "circuitChaos"}) {
        SCOPED_TRACE(key);
        const tshost::OpInfo* info = registry.find(key);
        ASSERT_NE(info, nullptr);
        constexpr int kThreads = 4, kPerBuild = 250, kFrames = 16;
        // Per thread, the first samples of each instance of its build.
        std::vector<std::vector<std::vector<float>>> builds(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                tshost::InstanceNumbers::restart();
                for (int i = 0; i < kPerBuild; ++i) {
                    void* op = info->k_create(48000.0);
                    info->k_setParam(op, "flutterDepth", 1.0);
                    info->k_reset(op);
                    std::vector<float> out(kFrames);
                    const float* ins[] = {nullptr};
                    float* outs[] = {out.data()};
                    info->k_call(op, ins, outs, kFrames);
                    info->k_destroy(op);
                    builds[static_cast<std::size_t>(t)].push_back(out);
                }
            });
        }
        for (auto& th : threads) th.join();

        const std::set<std::vector<float>> distinct(builds[0].begin(), builds[0].end());
        EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kPerBuild));
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(builds[static_cast<std::size_t>(t)], builds[0]) << "thread " << t;
    }
}

}  // namespace
