// "companderCell" when its "detector" switches while it plays. With only the
// selected detector running, a switch to RMS started from a mean square idle
// since reset, and compression lifted the input by the threshold's +30 dB
// until the attack caught up (noise at +-0.5 peaked at 2.4 instead of 0.82).
// Both detectors now run on every sample, so after a switch the cell plays as
// one that had the new detector all along, sample for sample, and stays
// within twice the louder of its steady peaks, from 22.05 to 192 kHz.
// Settings that never move play the reference loop below sample for sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "support/op_driver.h"
#include "support/op_jumps.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

struct CellSettings {
    const char* name;
    bool expand = false;
    double ratio = 2.0, thresholdDb = -60.0, onsetDb = 0.0, attackMs = 5.0, releaseMs = 50.0;

    ParamList params() const {
        return {{"mode", expand ? 1 : 0}, {"ratio", ratio},       {"thresholdDb", thresholdDb},
                {"onsetDb", onsetDb},     {"attackMs", attackMs}, {"releaseMs", releaseMs}};
    }
};

const CellSettings kDefaults{"defaults"};
// The most compression can lift: threshold -120 dB against onset +24 dB.
const CellSettings kMostLift{"most lift", false, 20.0, -120.0, 24.0};
const CellSettings kExpand{"expand", true, 4.0, -60.0, -20.0};
const CellSettings kSlow{"slow times", false, 3.0, -60.0, -10.0, 1000.0, 5000.0};

std::ostream& operator<<(std::ostream& os, const CellSettings& s) { return os << s.name; }

// The cell at fixed settings: the chosen detector (1 RMS, else peak) with its
// alternating +-1e-20 offset, the level floored at the threshold, and the gain
// pivoting around the onset.
Signal cellReference(double fs, const CellSettings& s, int detector, const Signal& x) {
    const double factor = s.expand ? s.ratio - 1.0 : 1.0 / s.ratio - 1.0;
    const auto pole = [fs](double ms) { return std::exp(-1.0 / (fs * std::max(ms * 0.001, 0.0001))); };
    const double attack = pole(s.attackMs), release = pole(s.releaseMs);
    double state = 0.0;
    bool positive = false;
    Signal out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double sample = x[i];
        const double level = detector == 1 ? sample * sample : std::fabs(sample);
        state = kelm::dsp::followBlend(state, level, state < level ? attack : release) + (positive ? 1e-20 : -1e-20);
        positive = !positive;
        const double detected = detector == 1 ? std::sqrt(std::max(state, 0.0)) : state;
        const double levelDb = kelm::dsp::amplitudeDb(detected + 1e-12);
        const double gainDb = std::min((std::max(s.thresholdDb, levelDb) - s.onsetDb) * factor, 144.0);
        out[i] = static_cast<float>(sample * kelm::dsp::dbToGainExp(gainDb));
    }
    return out;
}

// Noise at +-0.5 for `seconds`, then a -40 dB sine and silence, each a quarter of that.
Signal testInput(double fs, double seconds) {
    const int n = static_cast<int>(fs * seconds), quarter = n / 4;
    Signal x = noise(n, 0.5f, 13);
    const Signal quiet = sine(quarter, 440.0, fs, 0.01);
    x.insert(x.end(), quiet.begin(), quiet.end());
    x.insert(x.end(), static_cast<std::size_t>(quarter), 0.0f);
    return x;
}

TEST(CompanderDetector, FixedSettingsPlayTheReferenceSampleForSample) {
    for (double fs : kHostRates)
        for (const CellSettings& s : {kDefaults, kMostLift, kExpand, kSlow})
            for (int detector : {0, 1, 2}) {
                SCOPED_TRACE(testing::Message() << s << ", detector " << detector << ", fs " << fs);
                const Signal x = testInput(fs, 0.5);
                ParamList params = s.params();
                params.emplace_back("detector", detector);
                EXPECT_EQ(preparedOp("companderCell", fs, params).render(static_cast<int>(x.size()), {x.data()}),
                          cellReference(fs, s, detector, x));
            }
}

// Switched at `at`, the cell plays from there on as one that had the new
// detector from the start, in host blocks of 7 and of 64 samples.
TEST(CompanderDetector, ASwitchedDetectorAlreadyHoldsTheLevel) {
    struct Switch {
        int from, to;
    };
    for (double fs : kHostRates)
        for (const CellSettings& s : {kDefaults, kMostLift, kExpand, kSlow})
            for (const Switch sw : {Switch{0, 1}, Switch{1, 0}, Switch{2, 1}, Switch{1, 2}, Switch{0, 2}})
                for (int block : {7, 64}) {
                    SCOPED_TRACE(testing::Message() << s << ", detector " << sw.from << " -> " << sw.to << ", fs "
                                                    << fs << ", host block " << block);
                    const Signal x = testInput(fs, 0.5);
                    const int at = static_cast<int>(fs / 4);
                    ParamList params = s.params();
                    params.emplace_back("detector", sw.from);
                    OpDriver op = preparedOp("companderCell", fs, params);
                    op.render(at, {x.data()}, block);
                    op.setParam("detector", sw.to);
                    const Signal after = op.render(static_cast<int>(x.size()) - at, {x.data() + at}, block);
                    const Signal all = cellReference(fs, s, sw.to, x);
                    EXPECT_EQ(after, Signal(all.begin() + at, all.end()));
                }
}

// ------------------------------------------------------------ jumps, peaks

struct DetectorJump {
    CellSettings settings;
    int from, to;
};

std::ostream& operator<<(std::ostream& os, const DetectorJump& c) {
    return os << c.settings << ", detector " << c.from << " -> " << c.to;
}

class DetectorJumps : public testing::TestWithParam<DetectorJump> {};

// Half a second of noise at +-0.5 in, the detector switches; over the next
// half second the cell peaks within twice the louder of its steady peaks.
TEST_P(DetectorJumps, StayWithinTwiceTheLouderSteadyPeak) {
    const DetectorJump& c = GetParam();
    expectJumpsWithinTwiceTheSteadyPeak([&](double fs) {
        const int n = static_cast<int>(fs);
        return measureJump("companderCell", c.settings.params(), "detector", c.from, c.to, fs, noise(n, 0.5f, 17), n,
                           n / 2);
    });
}

INSTANTIATE_TEST_SUITE_P(CompanderCell, DetectorJumps,
                         testing::Values(DetectorJump{kDefaults, 0, 1}, DetectorJump{kDefaults, 2, 1},
                                         DetectorJump{kDefaults, 1, 0}, DetectorJump{kMostLift, 0, 1},
                                         DetectorJump{kMostLift, 1, 2}, DetectorJump{kExpand, 0, 1},
                                         DetectorJump{kSlow, 0, 1}, DetectorJump{kSlow, 1, 0}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
