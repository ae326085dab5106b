// Threads build graphs at once. "tapeHysteresis" instances share the warm-ups
// of their settings, computed, waited for, taken and freed on several threads,
// and each must still start from the warm-up of its own settings. Run under
// ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/op_interface.h"

namespace {

// The first n samples an instance plays after its reset, with no input.
std::vector<float> firstSamples(const tshost::OpInfo& info, void* op, int n) {
    std::vector<float> out(static_cast<std::size_t>(n));
    const float* ins[] = {nullptr};
    float* outs[] = {out.data()};
    info.k_call(op, ins, outs, n);
    return out;
}

// A "tapeHysteresis" instance at 4 kHz (an 800-sample warm-up) with one of
// three bias settings, prepared as a graph prepares it.
class WarmedTape {
public:
    static constexpr double kRate = 4000.0;
    static constexpr int kSettings = 3;
    WarmedTape(const tshost::OpInfo& info, int setting) : info_(info), op_(info.k_create(kRate)) {
        info_.k_setParam(op_, "bias", 2.0 + setting);
        info_.k_reset(op_);
    }
    ~WarmedTape() { info_.k_destroy(op_); }
    WarmedTape(const WarmedTape&) = delete;
    WarmedTape& operator=(const WarmedTape&) = delete;
    // The warm-up's end state playing on.
    std::vector<float> firstSamples() { return ::firstSamples(info_, op_, 32); }

private:
    const tshost::OpInfo& info_;
    void* op_;
};

TEST(OpCreationStress, TapeInstancesBuiltOnFourThreadsAtOnceEachStartFromTheirOwnSettingsWarmUp) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find("tapeHysteresis");
    ASSERT_NE(info, nullptr);
    std::vector<std::vector<float>> expected;
    for (int s = 0; s < WarmedTape::kSettings; ++s) expected.push_back(WarmedTape(*info, s).firstSamples());

    // Each thread keeps its last two instances: results are shared, dropped
    // and computed again while other threads take them.
    constexpr int kThreads = 4, kPerThread = 24;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::deque<std::unique_ptr<WarmedTape>> kept;
            for (int i = 0; i < kPerThread; ++i) {
                const int setting = (t + i) % WarmedTape::kSettings;
                kept.push_back(std::make_unique<WarmedTape>(*info, setting));
                if (kept.back()->firstSamples() != expected[static_cast<std::size_t>(setting)]) ++mismatches[t];
                if (kept.size() > 2) kept.pop_front();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
