// libebur128 as the oracle of "kWeighting": its integrated loudness of a
// stationary signal (nothing gated) is -0.691 + 10 log10 of the mean square of
// the K-weighted signal over its 400 ms blocks, 100 ms apart.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <memory>

#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

double libebur128Loudness(const Signal& x, double fs) {
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
        ebur128_init(1, static_cast<unsigned long>(fs), EBUR128_MODE_I), [](ebur128_state* s) { ebur128_destroy(&s); });
    ebur128_add_frames_float(st.get(), x.data(), x.size());
    double lufs = 0.0;
    ebur128_loudness_global(st.get(), &lufs);
    return lufs;
}

// The mean over the 400 ms blocks (hop 100 ms) of their mean square.
double blockMeanSquare(const Signal& x, double fs) {
    const std::size_t block = static_cast<std::size_t>(std::lround(0.4 * fs));
    const std::size_t hop = block / 4;
    double sum = 0.0;
    int count = 0;
    for (std::size_t from = 0; from + block <= x.size(); from += hop, ++count) sum += energy(x, from, from + block) / block;
    return sum / count;
}

TEST(KWeightingLoudness, MatchesLibebur128ForNoiseAndTonesAtEveryRate) {
    for (double fs : kHostRates) {
        const int length = static_cast<int>(5 * fs);
        const Signal signals[] = {noise(length, 0.5f, 11), sine(length, 997.0, fs, 0.3), sine(length, 60.0, fs, 0.5),
                                  sine(length, 8000.0, fs, 0.2)};
        for (const Signal& x : signals) {
            Signal weighted = preparedOp("kWeighting", fs, {}).render(length, {x.data()}, 512);
            const double ours = -0.691 + 10.0 * std::log10(blockMeanSquare(weighted, fs));
            EXPECT_NEAR(ours, libebur128Loudness(x, fs), 0.01) << "fs " << fs;
        }
    }
}

}  // namespace
