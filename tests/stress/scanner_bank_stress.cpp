// Two threads create the scanning-bank oscillator at the same moment, the
// first creations in the process: one builds the shared bank, the other waits
// for it, and both find it complete. Run under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ops/sources/wavetableMorphScanner.h"

namespace {

TEST(ScannerBankStress, TwoThreadsCreatingTheOpAtOnceFindOneCompleteBank) {
    namespace bank = kelm::ops::wavetableMorphScannerV2;
    std::atomic<int> ready{0};
    std::vector<const bank::Bank*> seen(2, nullptr);
    std::vector<std::vector<float>> played(2, std::vector<float>(512));
    auto create = [&](int t) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        kelm::ops::WavetableMorphScannerOp_Rt osc(48000.0);
        osc.setParam("freq", 375.0);  // 128 samples a cycle
        osc.process(nullptr, nullptr, played[t].data(), 512);
        seen[t] = &bank::getBank();
    };
    std::thread a(create, 0), b(create, 1);
    a.join();
    b.join();
    ASSERT_EQ(seen[0], seen[1]);
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 512; ++i) ASSERT_NEAR(played[t][i], std::sin(2.0 * M_PI * i / 128.0), 1e-6) << i;
    // Every level of every frame was written: the last frame's highest level is a full-scale sine.
    for (int mip = 0; mip < bank::kMips; ++mip)
        for (int frame = 0; frame < bank::kFrames; ++frame) {
            float peak = 0.0f;
            for (float v : (*seen[0])[mip][frame]) peak = std::max(peak, std::fabs(v));
            EXPECT_GT(peak, 0.1f) << mip << " " << frame;
        }
}

}  // namespace
