// Renders of many minutes of audio, which only an optimised build runs in
// reasonable time: drift that builds up over a session (hop bookkeeping, ring
// positions) shows only after minutes.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ops/common/helpers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::preparedOp;
using Signal = std::vector<float>;

Signal sine(int n, double hz, double fs, double amp = 0.5) {
    Signal s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s[i] = static_cast<float>(amp * std::sin(kelm::dsp::kTwoPi * hz * i / fs));
    return s;
}

// The carried hop keeps writer and reader together: no silent sample once the
// sine is running, and the level held. Rounding the hop per frame instead
// starts dropouts within a minute at +1 and overruns the ring after about 8.5
// minutes at +2.
TEST(PitchFormant, TwentyMinutesWithoutDropoutsOrOverruns) {
    const double fs = 48000;
    const int block = 4800;
    struct Case { double semis; int minutes; };
    for (Case c : {Case{1.0, 20}, Case{2.0, 20}, Case{-5.0, 20}}) {
        const double semis = c.semis;
        SCOPED_TRACE(semis);
        auto op = preparedOp("pitchFormant", fs, {{"pitch", semis}});
        auto in = sine(block + 1, 220, fs);  // 220 Hz: whole cycles every 4800 samples
        Signal out(block);
        int silentRuns = 0;
        double lastRms = 0;
        for (int b = 0; b < c.minutes * 60 * 10; ++b) {
            op.call({in.data()}, {out.data()}, block);
            if (b < 2) continue;
            int run = 0;
            for (float v : out) {
                run = v == 0.0f ? run + 1 : 0;
                if (run >= 2) ++silentRuns, run = -1000000;
            }
            lastRms = tstest::rmsDb(out);
        }
        EXPECT_EQ(silentRuns, 0);
        EXPECT_NEAR(lastRms, tstest::rmsDb(in), 3.0);
    }
}

}  // namespace
