// "phaser", "phaseOrbit", "varistorVibrato", "ringMod" and "treemonster" as a
// listener measures them: all-pass flatness and notch frequencies from impulse
// responses, the channels' LFO offsets, sidebands of the ring modulators and
// the pitch the tracking carrier settles on; the tracking carrier stays
// bounded for a minute of loud, bright input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::preparedOp;
using tstest::Signal;

// Renders both channels of a stereo op fed the same input.
std::vector<Signal> renderStereo(OpDriver& op, const Signal& in) {
    // Both input pointers are the same buffer, so a difference between the two outputs can come
    // only from the op itself.
    return op.renderAll(static_cast<int>(in.size()), {in.data(), in.data()});
}

// Turns an impulse response into its gain in dB, one value per bin from 0 Hz to half the sample
// rate. The spectrum is multiplied by n squared so that a unit impulse passed through unchanged
// reads 0 dB; the added 1e-300 keeps the logarithm finite in an empty bin.
std::vector<double> magnitudeDb(const Signal& impulseResponse) {
    auto p = tstest::powerSpectrum(impulseResponse);
    std::vector<double> db(p.size() / 2 + 1);
    const double n = static_cast<double>(p.size());
    for (std::size_t k = 0; k < db.size(); ++k) db[k] = 10.0 * std::log10(p[k] * n * n + 1e-300);
    return db;
}

// ------------------------------------------------------------------- phaser

TEST(Phaser, MixEndsAreTheDryInputAndAFlatAllPass) {
    auto in = tstest::noise(4096, 0.5f);
    auto dryOp = preparedOp("phaser", 48000.0, {{"mix", 0}, {"feedback", 0.9}});
    // The comparison is exact: at mix 0 even a feedback of 0.9 may not leave a trace in either
    // channel.
    for (const auto& ch : renderStereo(dryOp, in)) EXPECT_EQ(ch, in);

    constexpr int kN = 1 << 14;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        // Depth 0 holds the sweep still. Only then is the filter fixed in time and its impulse
        // response a full description of it. The largest and the smallest gain both lying near 0
        // dB make the response flat.
        auto op = preparedOp("phaser", rate, {{"mix", 1}, {"depth", 0}});
        auto db = magnitudeDb(renderStereo(op, tstest::impulse(kN))[0]);
        EXPECT_NEAR(*std::max_element(db.begin(), db.end()), 0.0, 0.01) << rate;
        EXPECT_NEAR(*std::min_element(db.begin(), db.end()), 0.0, 0.01) << rate;
    }
}

TEST(Phaser, HalfMixNotchesWhereTheFourStagesReachMinusPiAndMinusThreePi) {
    constexpr int kN = 1 << 16;
    auto op = preparedOp("phaser", 48000.0, {{"mix", 0.5}, {"depth", 0}});
    auto db = magnitudeDb(renderStereo(op, tstest::impulse(kN))[1]);
    const double binHz = 48000.0 / kN;
    // A bin is about 0.73 Hz wide here. For 371 Hz the search runs from 359.9 to 382.1 Hz, bins
    // 491 to 520, and accepts a minimum within 3.7 Hz of the target. Equal parts of dry and
    // all-pass signal cancel where the phase is an odd multiple of pi; the depth is taken relative
    // to 0 Hz.
    for (double notchHz : {371.0, 2148.0}) {
        const auto lo = static_cast<std::size_t>(0.97 * notchHz / binHz);
        const auto hi = static_cast<std::size_t>(1.03 * notchHz / binHz);
        const auto deepest = std::min_element(db.begin() + lo, db.begin() + hi);
        EXPECT_NEAR((deepest - db.begin()) * binHz, notchHz, 0.01 * notchHz);
        EXPECT_LT(*deepest - db[0], -40.0) << notchHz << " Hz";
    }
}

TEST(Phaser, TheRightSweepLeadsTheLeftByAQuarterCycle) {
    // Rate 0.5 Hz: a quarter cycle is 24000 samples, 500 whole cycles of 1 kHz.
    constexpr int kShift = 24000;
    auto op = preparedOp("phaser", 48000.0, {{"mix", 1}, {"depth", 1}});
    auto out = renderStereo(op, tstest::sine(3 * kShift, 1000.0, 48000.0, 0.5));
    double leadError = 0.0, sideDifference = 0.0;
    // The loop starts at 2000 to skip the settling from an empty state, and ends at 48000 because
    // the left channel is read 24000 samples ahead in a render of 72000.
    for (int i = 2000; i < 2 * kShift; ++i) {
        leadError = std::max(leadError, std::fabs(double(out[1][i]) - out[0][i + kShift]));
        sideDifference = std::max(sideDifference, std::fabs(double(out[1][i]) - out[0][i]));
    }
    EXPECT_LT(leadError, 1e-3) << "right = left a quarter cycle later";
    // This rules out a sweep that stands still, for which the check above would pass as well.
    EXPECT_GT(sideDifference, 0.1) << "the channels differ";
}

// --------------------------------------------------------------- phaseOrbit

TEST(PhaseOrbit, StagesAndModeRoundAsTheyShould) {
    auto in = tstest::noise(2048, 0.5f);
    // Makes a new op for each call, so both sides of a comparison start from the same state and
    // can be compared exactly.
    auto render = [&](const tstest::ParamList& params) {
        auto op = preparedOp("phaseOrbit", 48000.0, params);
        return renderStereo(op, in);
    };
    // 2.5 stages round up to 3 while 2.4 go down, and 9 are limited to 8. For "mode" the halfway
    // value 0.5 still counts as 0 and 0.51 as 1. The last line shows that the two modes differ
    // audibly at depth 1, which gives the equalities before it their meaning.
    EXPECT_EQ(render({{"stages", 2.5}}), render({{"stages", 3}}));
    EXPECT_NE(render({{"stages", 2.4}}), render({{"stages", 3}}));
    EXPECT_EQ(render({{"stages", 9}}), render({{"stages", 8}}));
    EXPECT_EQ(render({{"mode", 0.5}, {"depth", 1}}), render({{"mode", 0}, {"depth", 1}}));
    EXPECT_EQ(render({{"mode", 0.51}, {"depth", 1}}), render({{"mode", 1}, {"depth", 1}}));
    EXPECT_NE(render({{"mode", 0.51}, {"depth", 1}}), render({{"mode", 0}, {"depth", 1}}));
}

TEST(PhaseOrbit, PhaseOffsetsTheChannelsAndRateOneSweepsAtNearlyTenHertz) {
    // At 47952 Hz a 9.99 Hz LFO has a half cycle of 2400 samples, 50 cycles of 999 Hz.
    constexpr double kRate = 47952.0;
    constexpr int kHalf = 2400;
    auto in = tstest::sine(6 * kHalf, 999.0, kRate, 0.5);
    auto together = preparedOp("phaseOrbit", kRate, {{"phase", 0}, {"rate", 1}, {"depth", 1}, {"feedback", 0}});
    auto same = renderStereo(together, in);
    EXPECT_EQ(same[0], same[1]);

    auto apart = preparedOp("phaseOrbit", kRate, {{"phase", 1}, {"rate", 1}, {"depth", 1}, {"feedback", 0}});
    auto out = renderStereo(apart, in);
    // Largest gap between the right channel and the left one read `shift` samples later. With i
    // below 9600 and a shift of at most 2400 the index stays below 12000, inside the 14400 samples
    // rendered.
    auto worstAt = [&](int shift) {
        double worst = 0.0;
        for (int i = 4000; i < 4 * kHalf; ++i) worst = std::max(worst, std::fabs(double(out[1][i]) - out[0][i + shift]));
        return worst;
    };
    EXPECT_LT(worstAt(kHalf), 1e-3) << "right = left half a cycle later";
    EXPECT_GT(worstAt(kHalf - 120), 0.01) << "and at no nearby shift";
}

// ---------------------------------------------------------- varistorVibrato

TEST(VaristorVibrato, WithoutIntensityItIsAFixedAllPassChain) {
    constexpr int kN = 2048;
    // A speed is set on purpose: at intensity 0 it must not move the response.
    auto out = preparedOp("varistorVibrato", 48000.0, {{"intensity", 0}, {"mix", 1}, {"speed", 8}})
                   .render(kN, {tstest::impulse(kN).data()});
    // Four stages y = s - a x; s = x + a y with k = 0.45, a = 0.55 / 1.45.
    const double a = 0.55 / 1.45;
    double s[4] = {0, 0, 0, 0};
    for (int i = 0; i < kN; ++i) {
        double x = i == 0 ? 1.0 : 0.0;
        // Each stage keeps one state between samples, hence the reference, and hands its output to
        // the next stage through x. The first output sample is therefore a to the fourth power,
        // about 0.0207.
        for (double& st : s) {
            const double y = st - a * x;
            st = x + a * y;
            x = y;
        }
        ASSERT_NEAR(out[i], x, 1e-6) << i;
    }
    EXPECT_NEAR(a, 0.3793, 1e-4);
}

// ------------------------------------------------------------------ ringMod

double levelDbAt(const Signal& s, double hz, double rate, std::size_t from, std::size_t to) {
    // Scaling by 2 / length makes a sine read as its own amplitude, provided the range covers
    // whole cycles of `hz`.
    return tstest::toDb(2.0 * tstest::magnitudeAt(s, hz, rate, from, to) / double(to - from));
}

TEST(RingMod, LeavesOnlyTheSidebands) {
    constexpr int kN = 9600;  // whole cycles of 300, 700, 1000 and 1300 Hz
    auto in = tstest::sine(kN, 300.0, 48000.0, 0.5);
    auto carrier = tstest::sine(kN, 1000.0, 48000.0, 1.0);
    auto internal = preparedOp("ringMod", 48000.0, {{"freq", 1000}, {"mix", 1}}).render(kN, {in.data(), nullptr, nullptr});
    auto external = preparedOp("ringMod", 48000.0, {{"freq", 37}}).render(kN, {in.data(), carrier.data(), nullptr});
    // A sine of 0.5 times a carrier of amplitude 1 gives two tones of 0.25, at 1000 - 300 and 1000
    // + 300 Hz. In the external case "freq" 37 must be ignored: the internal carrier would put the
    // tones at 263 and 337 Hz instead.
    for (const Signal* out : {&internal, &external}) {
        const double sideband = levelDbAt(*out, 700.0, 48000.0, 0, kN);
        EXPECT_NEAR(sideband, levelDbAt(*out, 1300.0, 48000.0, 0, kN), 0.01);
        EXPECT_NEAR(sideband, tstest::toDb(0.25), 0.01);
        EXPECT_LT(levelDbAt(*out, 300.0, 48000.0, 0, kN) - sideband, -80.0);
        EXPECT_LT(levelDbAt(*out, 1000.0, 48000.0, 0, kN) - sideband, -80.0);
    }
    auto dry = preparedOp("ringMod", 48000.0, {{"mix", 0}}).render(kN, {in.data(), nullptr, nullptr});
    EXPECT_EQ(dry, in);
}

TEST(RingMod, FrequencyModulationIsHeldWithinZeroToFourKilohertz) {
    constexpr int kN = 4800;
    auto in = tstest::sine(kN, 300.0, 48000.0, 0.5);
    Signal down(kN, -500.0f), up(kN, 5000.0f);
    auto stopped = preparedOp("ringMod").render(kN, {in.data(), nullptr, down.data()});
    // A carrier at 0 Hz stays at angle 0: only the dry leak of cos(pi / 2) remains.
    EXPECT_LT(tstest::peakAbs(stopped), 1e-16);
    // With 5000 Hz of modulation the carrier stops at 4000 Hz, so the sidebands lie at 3700 and
    // 4300 Hz, both whole cycles in 4800 samples.
    auto top = preparedOp("ringMod").render(kN, {in.data(), nullptr, up.data()});
    EXPECT_NEAR(levelDbAt(top, 4300.0, 48000.0, 0, kN), tstest::toDb(0.25), 0.01);
    EXPECT_NEAR(levelDbAt(top, 3700.0, 48000.0, 0, kN), tstest::toDb(0.25), 0.01);
}

// -------------------------------------------------------------- treemonster

// Frequency of the strongest component within +-3 Hz of `hz`, to 0.05 Hz.
double strongestNear(const Signal& s, double hz, double rate, std::size_t from, std::size_t to) {
    // The starting magnitude of -1 lets the first probe win, and on a tie the lower frequency
    // stays. Half a second of signal gives a peak about 2 Hz wide, whose top the fine steps
    // locate.
    double best = hz, bestMag = -1.0;
    for (double f = hz - 3.0; f <= hz + 3.0; f += 0.05) {
        const double m = tstest::magnitudeAt(s, f, rate, from, to);
        if (m > bestMag) bestMag = m, best = f;
    }
    return best;
}

TEST(Treemonster, TracksThePitchItIsFedAndHoldsItThroughQuietInput) {
    constexpr int kN = 48000;
    // Period exactly 100 samples; the phase keeps samples off zero, so every
    // rising crossing lands on the same sample of the cycle.
    auto loud = tstest::sine(kN, 480.0, 48000.0, 0.5, 0.3);
    for (double mult : {1.0, 2.0}) {
        auto op = preparedOp("treemonster", 48000.0, {{"pitchMult", mult}, {"mix", 1}, {"smooth", 50}});
        auto out = op.render(kN, {loud.data()});
        // The carrier is expected to settle on a period of 99 samples for the 100 sample cycle:
        // 484.85 Hz at a multiplier of 1, 969.7 Hz at 2. The product with the input is looked for
        // at the sum, 964.85 Hz in the first case, and only in the second half, once the smoothing
        // has settled.
        const double carrier = mult * 48000.0 / 99.0;
        EXPECT_NEAR(strongestNear(out, carrier + 480.0, 48000.0, kN / 2, kN), carrier + 480.0, 0.1) << mult;

        // Silence, then quiet input at another pitch: the carrier stays where it was.
        op.render(kN / 2, {nullptr});
        auto quiet = tstest::sine(kN, 960.0, 48000.0, 0.01, 0.3);
        // The same op goes on from its tracked state. The 960 Hz tone at 0.01 is too quiet to be
        // followed, so the sum tone is expected at 1444.85 Hz for a multiplier of 1.
        auto held = op.render(kN, {quiet.data()});
        EXPECT_NEAR(strongestNear(held, carrier + 960.0, 48000.0, kN / 2, kN), carrier + 960.0, 0.1) << mult;
    }
    auto fresh = preparedOp("treemonster", 48000.0, {{"mix", 1}});
    auto quiet = tstest::sine(kN, 480.0, 48000.0, 0.01);
    // This op has heard nothing but the quiet tone, so its carrier still has the starting value:
    // 220 + 480 = 700 Hz.
    auto out = fresh.render(kN, {quiet.data()});
    EXPECT_NEAR(strongestNear(out, 700.0, 48000.0, kN / 2, kN), 700.0, 0.1) << "220 Hz after a reset";
}

TEST(Treemonster, ACarrierTrackedFarUpStaysFiniteAndBoundedForAMinute) {
    for (double rate : {44100.0, 48000.0}) {
        const int n = static_cast<int>(60 * rate);
        Signal period13(static_cast<std::size_t>(n));
        // A cycle of 13 samples is 3692 Hz at 48 kHz, and "pitchMult" 4 asks for a carrier some
        // four times higher, in the top octave of the band.
        for (int i = 0; i < n; ++i) period13[i] = static_cast<float>(0.9 * std::sin(2.0 * M_PI * i / 13.0));
        for (const Signal& in : {tstest::noise(n, 1.0f), period13}) {
            auto op = preparedOp("treemonster", rate, {{"pitchMult", 4}, {"mix", 1}, {"smooth", 50}});
            auto out = op.render(n, {in.data()}, 512);
            // Finiteness is asserted first, since a peak level says nothing once the output holds
            // a NaN.
            ASSERT_TRUE(tstest::allFinite(out)) << rate;
            EXPECT_LT(tstest::peakAbs(out), 3.0) << rate;
        }
    }
}

}  // namespace
