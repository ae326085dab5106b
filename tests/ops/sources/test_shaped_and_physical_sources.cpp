// "complexOsc" and "phaseDistortion" (sines bent by a folder or a phase map)
// and the delay-line models "karplusStrong", "waveguide", "kellyLochbaum" and
// "scatteringJunction", as a listener hears them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/sources/complex_fold.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

// Expected lengths in this file are worked out at this rate: a 220 Hz loop is 48000 / 220 =
// 218.18, so 218 samples, and half that period is 109. Changing the rate means recomputing the
// tables of loop and rail lengths and the literal 218s and 109s below.
constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two ops given different values of one parameter play the same.
void expectSameSound(const char* key, const char* name, double given, double plays, int frames = 1024) {
    // The parameter is written before reset(), so both ops start from the reset state with their
    // value already in place. The comparison is exact, and since NaN never equals itself, a render
    // holding NaN fails even if both ops produce it.
    SCOPED_TRACE(testing::Message() << key << " " << name << " " << given << " plays as " << plays);
    OpDriver a(key, kRate), b(key, kRate);
    a.setParam(name, given);
    b.setParam(name, plays);
    a.reset();
    b.reset();
    EXPECT_EQ(a.render(frames), b.render(frames));
}

// --------------------------------------------------------------- complexOsc

TEST(ComplexOsc, FolderIsLinearBelowItsFirstBreakAndFoldsAboveIt) {
    // Below the break the slope is 5, so 0.5 gives 2.5; past it the curve turns down, and 1.0
    // gives about 1 instead of 5. The loop then checks odd symmetry on both sides of the break,
    // because a folder that treated the two signs differently would add an offset and even
    // harmonics.
    EXPECT_DOUBLE_EQ(kelm::dsp::complexFold(0.0), 0.0);
    EXPECT_DOUBLE_EQ(kelm::dsp::complexFold(0.5), 2.5);
    EXPECT_NEAR(kelm::dsp::complexFold(1.0), 1.0004, 1e-9);  // 5 - 12 (0.8333 - 0.5)
    for (double e : {0.3, 1.0, 2.5, 4.5, 9.0}) EXPECT_DOUBLE_EQ(kelm::dsp::complexFold(-e), -kelm::dsp::complexFold(e));
}

TEST(ComplexOsc, CleansEachParameterAtTheStartOfABlock) {
    struct Case { const char* name; double given, plays; };
    // Finite values outside a range go to its nearest limit, while NaN and the infinities go to a
    // fallback value. An infinity is therefore not clamped like a large number: modRatio 20 plays
    // as 8, but +inf plays as 1, and level -inf plays as 0.5, not as the lower limit.
    for (Case c : {Case{"freq", 5.0, 20.0}, Case{"freq", 9000.0, 8000.0}, Case{"freq", kNaN, 220.0},
                   Case{"modRatio", 20.0, 8.0}, Case{"modRatio", kInf, 1.0}, Case{"modIndex", 3.0, 1.0},
                   Case{"modIndex", kNaN, 0.0}, Case{"timbre", -1.0, 0.0}, Case{"timbre", kNaN, 0.5},
                   Case{"level", 7.0, 1.0}, Case{"level", -kInf, 0.5}})
        expectSameSound("complexOsc", c.name, c.given, c.plays);
}

TEST(ComplexOsc, TimbreZeroIsSilentAndLowDrivePlaysTheCarrierPitch) {
    OpDriver silent("complexOsc", kRate);
    silent.setParam("timbre", 0.0);
    EXPECT_EQ(tstest::peakAbs(silent.render(4096)), 0.0);

    OpDriver sine("complexOsc", kRate);
    sine.setParam("timbre", 0.05);  // drive 0.5: below the first break, a pure sine
    sine.setParam("freq", 440.0);
    Signal out = sine.render(48000);
    EXPECT_NEAR(tstest::zeroCrossingHz(out, kRate, 4800), 440.0, 0.1);
}

// The carrier's speed changes all the time here, so the checks are finite samples and a level
// above -40 dB RMS, not a zero-crossing frequency as in the unmodulated case.
TEST(ComplexOsc, FullModulationSwingsTheCarrierBetweenStillAndDoubleSpeed) {
    OpDriver fm("complexOsc", kRate);
    fm.setParam("timbre", 0.05);
    fm.setParam("modIndex", 1.0);
    fm.setParam("modRatio", 1.0);
    Signal out = fm.render(48000);
    EXPECT_TRUE(tstest::allFinite(out));
    EXPECT_GT(tstest::rmsDb(out), -40.0);
}

// ---------------------------------------------------------- phaseDistortion

TEST(PhaseDistortion, StartsAtMinusHalfAndPlaysACosineInEveryModeAtDistortionZero) {
    // Only the mode is set, so this also pins the defaults: 440 Hz, a peak of 0.5 and no
    // distortion. With no distortion the phase map changes nothing, which is why one reference
    // cosine serves all four modes.
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        OpDriver pd("phaseDistortion", kRate);
        pd.setParam("mode", mode);
        Signal out = pd.render(2048);
        EXPECT_FLOAT_EQ(out[0], -0.5f);
        // The reference keeps its own phase in cycles, adding 440 / 48000 = 0.00917 per sample and
        // subtracting 1 at the wrap, so it stays in step with the op through all 2048 samples,
        // nearly 19 cycles.
        double phase = 0.0;
        for (int i = 0; i < 2048; ++i) {
            EXPECT_NEAR(out[i], -0.5 * std::cos(kelm::dsp::kTwoPi * phase), 1e-6) << i;
            phase += 440.0 / kRate;
            if (phase >= 1.0) phase -= 1.0;
        }
    }
}

TEST(PhaseDistortion, ModeIsTheNearestWholeNumberAndOtherValuesAreCleaned) {
    struct Case { const char* name; double given, plays; };
    // Halves round up (2.5 plays as 3), and the result is held to 0 through 3, so 9 plays as 3 and
    // -1 as 0.
    for (Case c : {Case{"mode", 2.5, 3.0}, Case{"mode", -1.0, 0.0}, Case{"mode", kNaN, 0.0},
                   Case{"mode", 9.0, 3.0}, Case{"freq", kNaN, 440.0}, Case{"freq", 10.0, 20.0},
                   Case{"detuneCents", 1200.0, 100.0}, Case{"detuneCents", kNaN, 0.0},
                   Case{"distortion", kNaN, 0.5}, Case{"level", 2.0, 1.0}}) {
        OpDriver a("phaseDistortion", kRate), b("phaseDistortion", kRate);
        // Distortion is raised first because at zero every mode plays the same cosine and a wrong
        // mode would go unnoticed. Mode starts at 1 so that NaN playing as 0 can be told apart
        // from a write that was ignored.
        for (OpDriver* op : {&a, &b}) {
            op->setParam("distortion", 0.5);
            op->setParam("mode", 1.0);
        }
        SCOPED_TRACE(testing::Message() << c.name << " " << c.given);
        a.setParam(c.name, c.given);
        b.setParam(c.name, c.plays);
        a.reset();
        b.reset();
        EXPECT_EQ(a.render(1024), b.render(1024));
    }
}

// Port 1 carries a constant 5.0 on top of the untouched distortion parameter. The exact match with
// distortion 1.0 shows that the clamp acts on the sum of parameter and modulation; port 0 stays
// unconnected.
TEST(PhaseDistortion, DistortionModIsAddedAndClampedToFullAmount) {
    OpDriver modulated("phaseDistortion", kRate), full("phaseDistortion", kRate);
    full.setParam("distortion", 1.0);
    full.reset();
    std::vector<float> five(1024, 5.0f);
    EXPECT_EQ(modulated.render(1024, {nullptr, five.data()}), full.render(1024));
}

// ------------------------------------------------------------ karplusStrong

// A plucked string with the loop as a pure delay (bright 1, decay 1).
Signal losslessPluck(double freq, int frames) {
    // With both settings at 1 each pass returns the burst unchanged, so the output repeats bit for
    // bit and repeatLength() can find the loop length by exact comparison.
    OpDriver ks("karplusStrong", kRate);
    ks.setParam("freq", freq);
    ks.setParam("bright", 1.0);
    ks.setParam("decay", 1.0);
    ks.trigger();
    return ks.render(frames);
}

// Returns the smallest shift at which the whole signal equals itself, or -1 if there is none below
// half its length. The signal must therefore be more than twice as long as the longest loop
// expected, and a constant or silent signal reports 1.
int repeatLength(const Signal& s) {
    for (int n = 1; n < int(s.size()) / 2; ++n) {
        bool repeats = true;
        for (std::size_t i = 0; i + n < s.size() && repeats; ++i) repeats = s[i + n] == s[i];
        if (repeats) return n;
    }
    return -1;
}

TEST(KarplusStrong, LoopLengthIsTheNearestPeriodHeldTo2Through4096) {
    struct Case { double freq; int length; };
    // 440 Hz gives 109.09, so 109. 10 Hz would need 4800 samples and 0 Hz has no finite period, so
    // both stop at 4096; 30000 Hz gives 1.6 and plays as 2. Rendering 3 * 4096 samples lets the
    // search reach 6143, past the longest loop.
    for (Case c : {Case{220.0, 218}, Case{440.0, 109}, Case{10.0, 4096}, Case{30000.0, 2}, Case{0.0, 4096}}) {
        SCOPED_TRACE(c.freq);
        EXPECT_EQ(repeatLength(losslessPluck(c.freq, 3 * 4096)), c.length);
    }
}

// Pitch from the autocorrelation peak, with a parabolic fit between lags.
double autocorrelationHz(const Signal& s, std::size_t from, int minLag, int maxLag) {
    auto r = [&](int lag) {
        double sum = 0.0;
        for (std::size_t i = from; i + lag < s.size(); ++i) sum += double(s[i]) * s[i + lag];
        return sum;
    };
    // The strict comparison keeps the shortest lag on a tie. The search range has to leave out
    // multiples of the period, since they correlate almost as well as the period itself.
    int best = minLag;
    double bestValue = r(minLag);
    for (int lag = minLag + 1; lag <= maxLag; ++lag) {
        double v = r(lag);
        if (v > bestValue) {
            bestValue = v;
            best = lag;
        }
    }
    // A parabola through the peak and its two neighbours puts the true maximum between whole lags.
    // With a = 0.8, b = 1.0 and c = 0.9 the offset is 0.5 * -0.1 / -0.3 = 0.17, a shift towards
    // the larger neighbour. A silent signal gives 0 / 0, and the resulting NaN fails the caller's
    // EXPECT_NEAR.
    const double a = r(best - 1), b = bestValue, c = r(best + 1);
    return kRate / (best + 0.5 * (a - c) / (a - 2.0 * b + c));
}

TEST(KarplusStrong, PlaysWithinHalfAPercentOfRateOverLoopLength) {
    OpDriver ks("karplusStrong", kRate);
    ks.trigger();
    Signal out = ks.render(24000);
    // Lags 150 to 300 hold the loop of 218 but neither its half, 109, nor its double, 436.
    // Measuring starts at sample 2000, about nine passes after the pluck, and the tolerance is
    // about 1.1 Hz.
    EXPECT_NEAR(autocorrelationHz(out, 2000, 150, 300), kRate / 218.0, 0.005 * kRate / 218.0);
}

TEST(KarplusStrong, DecayZeroIsSilentAndBrightOneLosesExactlyDecayPerPass) {
    OpDriver mute("karplusStrong", kRate);
    mute.setParam("decay", 0.0);
    mute.trigger();
    EXPECT_EQ(tstest::peakAbs(mute.render(2048)), 0.0);

    OpDriver ks("karplusStrong", kRate);
    ks.setParam("bright", 1.0);
    ks.setParam("decay", 0.9);
    ks.trigger();
    Signal out = ks.render(218 * 4);
    // Four passes are rendered and three are compared, so i + 218 stays inside the signal. Each
    // sample is set against the one a loop earlier, which shows a loss of exactly 0.9 per pass at
    // every position in the loop.
    for (int i = 0; i < 218 * 3; i += 5) EXPECT_NEAR(out[i + 218], 0.9 * out[i], 1e-6) << i;
}

TEST(KarplusStrong, ResetRepeatsTheFirstBurstAndPlucksWithoutResetDiffer) {
    OpDriver ks("karplusStrong", kRate);
    ks.trigger();
    Signal first = ks.render(1000);
    ks.trigger();
    Signal second = ks.render(1000);
    ks.reset();
    ks.trigger();
    Signal afterReset = ks.render(1000);
    // A second pluck has to draw fresh noise, while reset must rewind the noise as well as the
    // string, or the exact match with the first render would fail.
    EXPECT_NE(first, second);
    EXPECT_EQ(first, afterReset);
}

TEST(KarplusStrong, HeldTrigPlucksOnceAndMustFallBelowHalfToPluckAgain) {
    // The three renders continue one another, so the trigger's armed state must carry over from
    // block to block. Input at 1.0 from the first sample has to match a trigger() call made before
    // the render.
    OpDriver held("karplusStrong", kRate), once("karplusStrong", kRate);
    std::vector<float> high(4096, 1.0f), halfway(4096, 0.5f);
    once.trigger();
    EXPECT_EQ(held.render(4096, {high.data()}), once.render(4096));
    EXPECT_EQ(held.render(4096, {halfway.data()}), once.render(4096));  // 0.5 neither plucks nor re-arms
    EXPECT_EQ(held.render(4096, {high.data()}), once.render(4096));
}

// A graph voice resets, triggers and then sets the note's "freq": every note
// plucks its own loop length from the same first noise values.
TEST(KarplusStrong, EachNoteFillsItsOwnLoopLength) {
    // The op is triggered while it still holds the previous note's frequency, so the burst must be
    // sized when rendering starts, not at the trigger. Going from 440 to 97 Hz the loop grows from
    // 109 to 495 samples; a burst sized too early would leave most of it unfilled. The second op,
    // set before its trigger, is the reference.
    OpDriver voice("karplusStrong", kRate);
    for (double hz : {220.0, 110.0, 440.0, 97.0}) {
        SCOPED_TRACE(hz);
        voice.reset();
        voice.trigger();
        voice.setParam("freq", hz);
        Signal note = voice.render(4800);

        OpDriver own("karplusStrong", kRate);
        own.setParam("freq", hz);
        own.trigger();
        EXPECT_EQ(note, own.render(4800));
    }
}

// ---------------------------------------------------------------- waveguide

// Samples where an impulse at 0 comes back out, after the direct one.
int firstReturn(const Signal& s) {
    // The search starts at 1 because sample 0 carries the direct impulse. It returns -1 when
    // nothing comes back.
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i] != 0.0f) return int(i);
    return -1;
}

TEST(Waveguide, RailLengthComesFromHalfThePeriod) {
    struct Case { double freq; int rail; };
    // NaN only marks the row that leaves the frequency at its default; it is never written to the
    // op. 1000 Hz gives 48000 / 2000 = 24. 10000 Hz would give 2.4 and 5 Hz 4800, but the rail is
    // held at 4 and 1200. The impulse travels the rail both ways, so it returns after twice that
    // length.
    for (Case c : {Case{kNaN, 109}, Case{220.0, 109}, Case{10000.0, 4}, Case{1000.0, 24}, Case{5.0, 1200}}) {
        SCOPED_TRACE(c.freq);
        OpDriver wg("waveguide", kRate);
        if (!std::isnan(c.freq)) wg.setParam("freq", c.freq);
        Signal in = tstest::impulse(4096);
        Signal out = wg.render(4096, {in.data()});
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(firstReturn(out), 2 * c.rail);
    }
}

TEST(Waveguide, LosslessEndsKeepTheEnergyForTenSeconds) {
    OpDriver wg("waveguide", kRate);
    wg.setParam("reflL", 1.0);
    wg.setParam("reflR", 1.0);
    wg.setParam("damp", 0.0);
    const int round = 2 * 109;
    // The burst lasts exactly one round trip of 218 samples and is followed by silence. Both
    // energy windows are one round trip long, so each takes in everything circulating, and the
    // early one starts only after the input has ended.
    Signal burst = tstest::noise(round, 0.5f);
    burst.resize(10 * 48000, 0.0f);
    Signal out = wg.render(int(burst.size()), {burst.data()});
    const double early = tstest::energy(out, round, 2 * round);
    const double late = tstest::energy(out, out.size() - round, out.size());
    EXPECT_NEAR(10.0 * std::log10(late / early), 0.0, 0.01);
}

// -------------------------------------------------------------- kellyLochbaum

TEST(KellyLochbaum, WithoutTaperTheTubeIsAPureDelayEachWay) {
    OpDriver tube("kellyLochbaum", kRate);
    Signal in = tstest::impulse(256);
    Signal out = tube.render(256, {in.data()});
    EXPECT_EQ(firstReturn(out) , 32);
    EXPECT_EQ(out[32], 1.0f);
    // The echo crosses the tube twice more, 64 samples after the first arrival at 32. The two
    // negative factors cancel, leaving 0.85 * 0.9 * 0.975 = 0.745875. The exact zeros in between
    // show that no joint inside an untapered tube reflects anything.
    EXPECT_NEAR(out[96], -0.85 * -0.9 * (1.0 - 0.05 / 2.0), 1e-6);
    for (int i = 33; i < 96; ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

TEST(KellyLochbaum, LengthIsTheNearestWholeSectionCountFrom4To512) {
    struct Case { double length; int sections; };
    // 4.5 rounds up to 5, while 3 and 1000 are held to 4 and 512. Exact silence before the
    // expected sample and a full 1.0 on it rule out a tube that is one section too short or too
    // long.
    for (Case c : {Case{4.5, 5}, Case{3.0, 4}, Case{1000.0, 512}, Case{17.2, 17}}) {
        SCOPED_TRACE(c.length);
        OpDriver tube("kellyLochbaum", kRate);
        tube.setParam("length", c.length);
        Signal in = tstest::impulse(1024);
        Signal out = tube.render(1024, {in.data()});
        EXPECT_EQ(out[c.sections], 1.0f);
        for (int i = 0; i < c.sections; ++i) EXPECT_EQ(out[i], 0.0f);
    }
}

TEST(KellyLochbaum, SettingTheSameLengthAgainClearsNothing) {
    OpDriver tube("kellyLochbaum", kRate), untouched("kellyLochbaum", kRate);
    // After 16 samples the impulse is still halfway along the default 32 sections. If writing the
    // same length cleared the tube, the impulse would be lost and the next render would differ
    // from the untouched one.
    Signal in = tstest::impulse(16);
    tube.render(16, {in.data()});
    untouched.render(16, {in.data()});
    tube.setParam("length", 32.0);
    EXPECT_EQ(tube.render(256), untouched.render(256));
}

// ----------------------------------------------------------- scatteringJunction

TEST(ScatteringJunction, ScattersBothWavesByItsCoefficient) {
    struct Case { double k; float plusIn, minusIn, plusOut, minusOut; };
    // With only the plus wave coming in, the outputs are (1 + k) and k times that wave: k = 0.5
    // gives 1.5 and 0.5. A k of 2 is held to 0.99, and NaN acts as 0, so both waves pass through
    // unchanged.
    for (Case c : {Case{0.5, 1.0f, 0.0f, 1.5f, 0.5f}, Case{-0.5, 1.0f, 0.0f, 0.5f, -0.5f},
                   Case{2.0, 1.0f, 0.0f, 1.99f, 0.99f}, Case{kNaN, 1.0f, 0.25f, 1.0f, 0.25f}}) {
        SCOPED_TRACE(c.k);
        OpDriver junction("scatteringJunction", kRate);
        junction.setParam("k", c.k);
        Signal plus(8, c.plusIn), minus(8, c.minusIn);
        auto outs = junction.renderAll(8, {plus.data(), minus.data()});
        EXPECT_FLOAT_EQ(outs[0][3], c.plusOut);
        EXPECT_FLOAT_EQ(outs[1][3], c.minusOut);
    }
}

}  // namespace
