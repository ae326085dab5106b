// Two threads build graphs at once: every "circuitChaos" instance takes its
// seed from one process-wide creation count, so no two instances may share a
// seed and the count must not race. Run under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "runtime/op_interface.h"

namespace {

// First samples of one new instance: its fingerprint, distinct per seed.
std::vector<float> fingerprint(const tshost::OpInfo& info) {
    void* op = info.k_create(48000.0);
    info.k_setParam(op, "flutterDepth", 1.0);
    info.k_reset(op);
    std::vector<float> out(16);
    float* outs[] = {out.data()};
    info.k_call(op, nullptr, outs, 16);
    info.k_destroy(op);
    return out;
}

TEST(OpCreationStress, CircuitChaosInstancesCreatedOnTwoThreadsNeverShareASeed) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find("circuitChaos");
    ASSERT_NE(info, nullptr);
    constexpr int kPerThread = 500;
    std::vector<std::vector<float>> a, b;
    std::thread other([&] {
        for (int i = 0; i < kPerThread; ++i) b.push_back(fingerprint(*info));
    });
    for (int i = 0; i < kPerThread; ++i) a.push_back(fingerprint(*info));
    other.join();
    std::set<std::vector<float>> distinct(a.begin(), a.end());
    distinct.insert(b.begin(), b.end());
    EXPECT_EQ(distinct.size(), 2u * kPerThread);
}

}  // namespace
