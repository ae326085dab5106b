// "crossfeed" against libbs2b, the library of the same Bauer crossfeed filters
// (it runs them in double precision; the op in floats): at each setting
// libbs2b can take (cut-off in whole Hz, feed in tenths of a dB) the two agree
// on noise within float rounding, and on what a listener hears: the level and
// delay of the crossed signal against the direct one, the crossed low-pass's
// corner and the overall levels.

#include <gtest/gtest.h>

#include "support/filter_response.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

#include <bs2b/bs2b.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using namespace tstest;

struct Stereo {
    Signal left, right;
};

struct Setting {
    int rate;
    int fcutHz;
    int feedTenthsDb;
};

// libbs2b on a copy of the input: one handle, cleared state, interleaved frames.
Stereo bs2bRender(const Setting& s, const Signal& left, const Signal& right) {
    t_bs2bdp handle = bs2b_open();
    bs2b_set_srate(handle, static_cast<uint32_t>(s.rate));
    bs2b_set_level(handle, static_cast<uint32_t>(s.fcutHz) | (static_cast<uint32_t>(s.feedTenthsDb) << 16));
    bs2b_clear(handle);
    std::vector<float> frames(2 * left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    bs2b_cross_feed_f(handle, frames.data(), static_cast<int>(left.size()));
    bs2b_close(handle);
    Stereo out{Signal(left.size()), Signal(left.size())};
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.left[i] = frames[2 * i];
        out.right[i] = frames[2 * i + 1];
    }
    return out;
}

Stereo opRender(const Setting& s, const Signal& left, const Signal& right) {
    OpDriver op =
        preparedOp("crossfeed", s.rate, {{"fcut", static_cast<double>(s.fcutHz)}, {"feed", s.feedTenthsDb / 10.0}});
    auto outs = op.renderAll(static_cast<int>(left.size()), {left.data(), right.data()});
    return {outs[0], outs[1]};
}

// What a listener hears of a click on the left: the direct (left) and crossed
// (right) responses.
struct Hearing {
    double crossedLevelDb;  // crossed re direct at 10 Hz: the feed, negative
    double crossedDelayUs;  // phase delay of crossed re direct at 10 Hz
    double cornerHz;        // where the crossed response is 3 dB below its 10 Hz level
    double directHighDb;    // direct response at 10 kHz
    double monoLevelDb;     // both sides fed alike, at 10 Hz
};

Hearing hear(const Stereo& click, const Stereo& monoClick, double rate) {
    const Complex direct = responseAt(click.left, 10.0, rate);
    const Complex crossed = responseAt(click.right, 10.0, rate);
    const double lowDb = responseDb(click.right, 10.0, rate);
    // The crossed response falls monotonically: bisect for its -3 dB point.
    double lo = 10.0, hi = 0.45 * rate;
    for (int i = 0; i < 40; ++i) {
        const double mid = std::sqrt(lo * hi);
        (responseDb(click.right, mid, rate) > lowDb - 3.0 ? lo : hi) = mid;
    }
    return {dbOf(crossed / direct), -std::arg(crossed / direct) / (2.0 * M_PI * 10.0) * 1e6, lo,
            responseDb(click.left, 10000.0, rate), responseDb(monoClick.left, 10.0, rate)};
}

class CrossfeedBs2b : public testing::TestWithParam<Setting> {};

TEST_P(CrossfeedBs2b, NoiseMatchesWithinFloatRounding) {
    const Setting s = GetParam();
    // Quiet enough that libbs2b's clipping at full scale never acts.
    const Signal left = noise(s.rate / 2, 0.25f, 11), right = noise(s.rate / 2, 0.25f, 12);
    const Stereo ours = opRender(s, left, right), theirs = bs2bRender(s, left, right);
    for (const auto& [a, b] : {std::pair{&ours.left, &theirs.left}, std::pair{&ours.right, &theirs.right}}) {
        Signal residual(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) residual[i] = (*a)[i] - (*b)[i];
        EXPECT_LT(peakAbs(residual), 2e-6);
        EXPECT_LT(rmsDb(residual) - rmsDb(*b), -110.0);
    }
}

TEST_P(CrossfeedBs2b, ListenerMeasuresMatch) {
    const Setting s = GetParam();
    const int length = s.rate;  // the one-pole tails have died away within a second
    const Signal click = impulse(length, 0, 0.5f), silence = filled(length, 0.0f);
    const Hearing ours = hear(opRender(s, click, silence), opRender(s, click, click), s.rate);
    const Hearing theirs = hear(bs2bRender(s, click, silence), bs2bRender(s, click, click), s.rate);
    EXPECT_NEAR(ours.crossedLevelDb, theirs.crossedLevelDb, 0.001);
    EXPECT_NEAR(ours.crossedDelayUs, theirs.crossedDelayUs, 0.1);
    EXPECT_NEAR(ours.cornerHz, theirs.cornerHz, 0.05);
    EXPECT_NEAR(ours.directHighDb, theirs.directHighDb, 0.001);
    EXPECT_NEAR(ours.monoLevelDb, theirs.monoLevelDb, 0.001);
    // And what the settings promise: the crossed side "feed" dB down at low
    // frequencies and later than the direct one, its corner near the cut-off,
    // a mono signal kept at its level (the click is at -6 dB).
    EXPECT_NEAR(ours.crossedLevelDb, -s.feedTenthsDb / 10.0, 0.01);
    EXPECT_GT(ours.crossedDelayUs, 50.0);  // about 260 us at 700 Hz
    EXPECT_NEAR(ours.cornerHz / s.fcutHz, 1.0, 0.01);
    EXPECT_NEAR(ours.monoLevelDb, toDb(0.5), 0.01);
}

// libbs2b's three presets, the ends of both ranges and other rates.
INSTANTIATE_TEST_SUITE_P(Settings, CrossfeedBs2b,
                         testing::Values(Setting{48000, 700, 45}, Setting{44100, 700, 60}, Setting{44100, 650, 95},
                                         Setting{96000, 300, 10}, Setting{48000, 2000, 150},
                                         Setting{32000, 1000, 100}));

}  // namespace
