// Tone controls, tone stacks and the small peaking EQs ("baxandallTone",
// "porterTone", "robinsonTone", "guitarToneStack", "voxTopBoostToneStack",
// "proportionalQ", "presenceShelf", "headBumpEQ", "bootstrapLF"): responses
// against their prototypes, the numbers their circuits give, and glides that
// leave no step in the output.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/filters/eq_prototypes.h"

namespace {

using namespace tstest;
using namespace tstest::eqproto;

// Handed to a knob to check that a not-a-number value leaves the render identical to that of an
// untouched op.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// First-order shelves of full gain g, sqrt(g) at the corner: (s + g^(1/2)) / (s + g^(-1/2)) scaled.
Response firstOrderLowShelf(double hz, double gainDb) {
    // Square root of the linear gain: 12 dB is 3.98, so r is 1.995. Coefficients go in rising
    // powers of s, so this is (r^2 + r s) / (1 + r s); at s = j numerator and denominator differ
    // by exactly r, which puts half the dB gain at the corner.
    const double r = std::sqrt(std::pow(10.0, gainDb / 20.0));
    return warped({{r * r, r}, {1, r}}, hz);  // g at DC, 1 at infinity, sqrt(g) at the corner
}
Response firstOrderHighShelf(double hz, double gainDb) {
    const double r = std::sqrt(std::pow(10.0, gainDb / 20.0));
    // The low shelf with s replaced by 1/s: 1 at DC, r^2 at infinity and again r at the corner.
    return warped({{r, r * r}, {r, 1}}, hz);
}

// The tone stack's analog transfer function for the knob positions, model 0, in rad/s.
AnalogPrototype toneStack(double t, double m, double l) {
    // Knob positions t (treble), m (mid) and l (bass) run from 0 to 1 and enter the coefficients
    // directly, without a taper.
    const double C1 = 250e-12, C2 = 20e-9, C3 = 20e-9, R1 = 250e3, R2 = 1e6, R3 = 25e3, R4 = 56e3;
    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);
    const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                      m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                      l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                      l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) +
                      (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
    // Each third-order term carries all three capacitors, so their product is factored out; it
    // multiplies b3 and a3 only.
    const double c = C1 * C2 * C3;
    const double b3 = l * m * (c * R1 * R2 * R3 + c * R2 * R3 * R4) - m * m * (c * R1 * R3 * R3 + c * R3 * R3 * R4) +
                      m * (c * R1 * R3 * R3 + c * R3 * R3 * R4) + t * c * R1 * R3 * R4 - t * m * c * R1 * R3 * R4 +
                      t * l * c * R1 * R2 * R4;
    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 * R2 + C2 * R2);
    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                      l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) - m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                      l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
                      (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 + C1 * C3 * R3 * R4 +
                       C2 * C3 * R3 * R4);
    const double a3 = l * m * (c * R1 * R2 * R3 + c * R2 * R3 * R4) - m * m * (c * R1 * R3 * R3 + c * R3 * R3 * R4) +
                      m * (c * R3 * R3 * R4 + c * R1 * R3 * R3 - c * R1 * R3 * R4) + l * c * R1 * R2 * R4 + c * R1 * R3 * R4;
    // The zero constant term in the numerator means no DC passes. With all knobs at 0, b1 is still
    // (C1 + C2) R3 = 5.06e-4, so the stack is not silent there.
    return {{0, b1, b2, b3}, {1, a1, a2, a3}};
}

// The prototype is worked out once and captured by value, so the returned response stays valid
// after this call. Arguments go treble, mid, bass, which is not the order in which the table rows
// name the knobs.
Response toneStackResponse(double t, double m, double l) {
    const AnalogPrototype h = toneStack(t, m, l);
    return [h](double f, double fs) { return bilinearResponse(h, f, fs); };
}

class ToneResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(ToneResponse, FollowsTheProductOfItsSectionPrototypes) { expectCaseResponse(GetParam()); }

// Settings a row leaves out stay at the op's defaults, so the expected response has to include
// those too. A trim in dB becomes a plain factor: -3 dB scales the robinsonTone chain by 0.708.
INSTANTIATE_TEST_SUITE_P(
    Tone, ToneResponse,
    testing::Values(
        ResponseCase{"baxandallTone", {{"bass", 12}, {"treble", -8}, {"bassFreq", 250}, {"trebleFreq", 3000}},
                     chain({firstOrderLowShelf(250, 12), firstOrderHighShelf(3000, -8)})},
        ResponseCase{"porterTone", {{"bass", 7}, {"treble", -5}, {"bassFreq", 300}, {"trebleFreq", 5000}},
                     chain({lowShelf(300, 7), highShelf(5000, -5)})},
        ResponseCase{"robinsonTone", {{"bass", -9}, {"mid", 12}, {"treble", 6}, {"trim", -3}},
                     scaled(chain({lowShelf(200, -9), peak(4800, 1, 12), peak(2500, 2, 6)}), std::pow(10.0, -3.0 / 20.0))},
        ResponseCase{"guitarToneStack", {}, toneStackResponse(0.5, 0.5, 0.5)},
        ResponseCase{"guitarToneStack", {{"bass", 0.2}, {"mid", 0.8}, {"treble", 0.3}},
                     toneStackResponse(0.3, 0.8, 0.2)},
        ResponseCase{"voxTopBoostToneStack", {{"bass", 0.7}, {"treble", 0.25}, {"bright", 0.5}},
                     [](double f, double fs) {
                         // Bass 0.7 is 0.2 above the middle, and 48 dB per full turn makes that
                         // 9.6 dB. Dividing by 40 rather than 20 gives the square root of the
                         // gain, 1.738, because the shelf below reaches a^2.
                         const double a = std::pow(10.0, (0.2 * 48.0) / 40.0);
                         // Bass shelf with Q 0.7 (alpha = s/1.4): sqrt(A)/Q.
                         const double r = std::sqrt(a) / 0.7;
                         // Gain is a^2 at DC and 1 at infinity. The corner follows the treble
                         // knob, not the bass: 100 + 80 * 0.25 = 120 Hz.
                         const Response bass = warped({{a * a, a * r, a}, {1, r, a}}, 100 + 80 * 0.25);
                         // Bright spans 12 dB, so 0.5 asks for 6 dB and ab is 1.413; the shelf
                         // then runs from 1 at DC to ab^2 = 1.995 at the top.
                         const double ab = std::pow(10.0, (12 * 0.5) / 40.0), rb = std::sqrt(ab) / 0.7;
                         const Response bright = warped({{ab, ab * rb, ab * ab}, {ab, rb, 1}}, 4500);
                         // The peak's gain depends on both knobs: treble gives -12 dB and bass
                         // takes off another 2.1 dB, -14.1 dB in all.
                         return chain({bass, peak(3200, 1.5, (0.25 - 0.5) * 48 - 3 * 0.7), bright})(f, fs);
                     }},
        ResponseCase{"proportionalQ", {{"freq", 2000}, {"gainDb", 7.5}}, peak(2000, 0.78, 7.5)},
        ResponseCase{"presenceShelf", {{"freq", 4000}, {"peakDb", 6}, {"peakQ", 2}, {"shelfDb", -6}},
                     chain({peak(4000, 2, 6), highShelf(4000, -6)})},
        ResponseCase{"headBumpEQ", {{"freq", 100}, {"gain", 6}, {"Q", 3}}, peak(100, 3, 6)},
        ResponseCase{"bootstrapLF", {{"freq", 20}, {"Q", 1.5}}, highpass(20, 1.5), 1 << 17}));

// The corner carries half the dB gain of a first-order shelf. The 65536 samples last 1.37 s, long
// enough to hold a full cycle of the 1 Hz reading.
TEST(BaxandallTone, BassBoostIsPlus20TowardDcAndPlus10AtItsCorner) {
    Signal ir = impulseResponse("baxandallTone", 48000.0, {{"bass", 20}}, 1 << 16);
    EXPECT_NEAR(responseDb(ir, 1.0, 48000.0), 20.0, 0.05);
    EXPECT_NEAR(responseDb(ir, 100.0, 48000.0), 10.0, 0.01);
    EXPECT_NEAR(responseDb(ir, 23000.0, 48000.0), 0.0, 0.05);
}

// 0.49 * 44100 is 21609 Hz, so the 22000 Hz request must land on it. Exact equality works because
// both settings end in the same coefficients.
TEST(BaxandallTone, TrebleCornerIsHeldAt049Fs) {
    Signal a = impulseResponse("baxandallTone", 44100.0, {{"treble", 10}, {"trebleFreq", 22000}}, 4096);
    Signal b = impulseResponse("baxandallTone", 44100.0, {{"treble", 10}, {"trebleFreq", 0.49 * 44100.0}}, 4096);
    EXPECT_EQ(a, b);
}

TEST(ToneControls, FlatSettingsPassTheInput) {
    Signal x = noise(4096, 0.5f, 8);
    for (const char* key : {"baxandallTone", "porterTone", "robinsonTone"}) {
        Signal y = preparedOp(key, 48000.0).render(4096, {x.data()});
        for (int i = 0; i < 4096; ++i) ASSERT_NEAR(y[i], x[i], 1e-6) << key << " " << i;
    }
}

// 22000 Hz lies above half of either rate, so an unheld corner would be out of range. The peak is
// read from sample 16384 on, after the ringing has died; an unstable filter would still be loud
// there.
TEST(PorterTone, TrebleFrequencyStaysBelowNyquistAtLowRates) {
    for (double fs : {22050.0, 32000.0}) {
        // Held at 0.499 fs, its poles sit near z = -1 and ring for a few thousand samples.
        Signal ir = impulseResponse("porterTone", fs, {{"treble", 10}, {"trebleFreq", 22000}}, 1 << 15);
        EXPECT_TRUE(allFinite(ir)) << fs;
        EXPECT_LT(peakAbs(ir, 1 << 14), 1e-6) << fs;
    }
}

// The largest sample-to-sample step of a sine through an op while a control
// moves stays within that of the settled output before and after the move.
struct GlideCase {
    const char* key;
    ParamList before;
    // Applied on top of the earlier settings while the op runs. It needs at least one entry, since
    // PrintTo reads the first.
    ParamList after;
    // The test tone should sit where the moving control changes the level, or the glide would not
    // show in the output.
    double hz = 1000.0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// GlideCase.
void PrintTo(const GlideCase& c, std::ostream* os) { *os << c.key << " " << c.after.front().first; }

// Compares only neighbours inside [from, to), starting at from + 1 so that nothing before the
// range is read. A range of one sample or none gives 0.
double largestStep(const Signal& y, int from, int to) {
    double m = 0.0;
    for (int i = from + 1; i < to; ++i) m = std::max(m, double(std::fabs(y[i] - y[i - 1])));
    return m;
}

class SmoothedControl : public testing::TestWithParam<GlideCase> {};

TEST_P(SmoothedControl, MovesWithoutAJumpInTheOutput) {
    const auto& c = GetParam();
    const double fs = 48000.0;
    const int n = 24000;
    // One unbroken sine spans all three blocks of half a second. Restarting it for each block
    // would break its phase and add a step of its own.
    Signal x = sine(3 * n, c.hz, fs, 0.5);
    OpDriver op = preparedOp(c.key, fs, c.before);
    Signal settledBefore = op.render(n, {x.data()});
    for (const auto& [name, value] : c.after) op.setParam(name, value);
    Signal moving = op.render(n, {x.data() + n});
    Signal settledAfter = op.render(n, {x.data() + 2 * n});
    // The first half of the opening block is skipped because it holds the filter's start-up. The
    // larger of the two limits is used since a control may raise or lower the level: a boost is
    // bounded by the later block, a cut by the earlier one.
    const double limit = std::max(largestStep(settledBefore, n / 2, n), largestStep(settledAfter, 0, n));
    EXPECT_LE(largestStep(moving, 0, n), limit * 1.001);
}

// The porterTone row boosts the bass first, because a shelf at 0 dB is flat and moving its
// frequency would change nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, SmoothedControl,
    testing::Values(GlideCase{"abbeyChannelBPF", {}, {{"bassAot", 12}}, 100.0},
                    GlideCase{"abbeyChannelBPF", {}, {{"trim", -20}}},
                    GlideCase{"baxandallTone", {}, {{"treble", 20}}},
                    GlideCase{"porterTone", {{"bass", 10}}, {{"bassFreq", 500}}, 200.0},
                    GlideCase{"robinsonTone", {}, {{"mid", 12}}, 3000.0},
                    GlideCase{"guitarToneStack", {}, {{"treble", 1}}},
                    GlideCase{"voxTopBoostToneStack", {}, {{"bright", 1}}, 4500.0},
                    GlideCase{"headBumpEQ", {}, {{"gain", 12}}, 80.0},
                    GlideCase{"bootstrapLF", {}, {{"freq", 50}}, 60.0},
                    GlideCase{"limitedActionEQ", {}, {{"output", 12}}},
                    GlideCase{"linearPhaseEQ", {}, {{"band7Db", 12}}, 2000.0},
                    GlideCase{"be740BassCut", {{"position", 1}}, {{"position", 5}}, 2000.0}));

TEST(PorterTone, ABassFrequencyMoveSweepsOver30ms) {
    const double fs = 48000.0;
    // 300 Hz sits between the old (150) and new (500) midpoints: its level moves continuously.
    Signal x = sine(9600 + 4800, 300.0, fs, 0.5);
    OpDriver op = preparedOp("porterTone", fs, {{"bass", 10}});
    Signal before = op.render(9600, {x.data()});
    op.setParam("bassFreq", 500);
    Signal y = op.render(4800, {x.data() + 9600});
    // One period of 300 Hz at 48 kHz, so each window holds exactly one cycle and its level does
    // not depend on where it starts.
    const int cycle = 160;
    double last = toDb(magnitudeAt(before, 300.0, fs, 9600 - cycle, 9600));
    const double end = toDb(magnitudeAt(y, 300.0, fs, 4800 - cycle, 4800));
    // Proves that the move takes effect at all; an op that ignored it would pass the window check
    // below. With each window limited to 1.5 dB, a rise of over 3 dB must also spread over at
    // least three windows, or 10 ms.
    EXPECT_GT(end - last, 3.0);
    for (int w = 0; w + cycle <= 4800; w += cycle) {
        const double level = toDb(magnitudeAt(y, 300.0, fs, w, w + cycle));
        EXPECT_LT(level - last, 1.5) << w;  // no jump: each 3.3 ms window moves a little
        last = level;
    }
}

// Fixed levels that do not pass through toneStack(), so they check the op independently of that
// formula. They show the mid scoop: 800 Hz lies about 8 to 11 dB under the other two points.
TEST(GuitarToneStack, KnobsAtHalfGiveTheCircuitLevels) {
    Signal ir = impulseResponse("guitarToneStack", 48000.0, {}, 1 << 15);
    EXPECT_NEAR(responseDb(ir, 50.0, 48000.0), -1.64, 0.05);
    EXPECT_NEAR(responseDb(ir, 800.0, 48000.0), -12.35, 0.05);
    EXPECT_NEAR(responseDb(ir, 12800.0, 48000.0), -4.42, 0.05);
}

// Settings that are held or rounded to the same value give bit-identical output, hence exact
// comparisons. The model switches at 0.5 and values outside 0 to 1 go to the nearer end. Trim is a
// linear factor, not dB: 0 gives complete silence.
TEST(GuitarToneStack, KnobAndModelRules) {
    auto ir = [](ParamList p) { return impulseResponse("guitarToneStack", 48000.0, p, 2048); };
    EXPECT_EQ(ir({{"bass", 0}}), ir({{"bass", 1e-4}}));
    EXPECT_EQ(ir({{"treble", 1}}), ir({{"treble", 0.9999}}));
    EXPECT_EQ(ir({{"model", 0.49}}), ir({}));
    EXPECT_EQ(ir({{"model", 0.5}}), ir({{"model", 1}}));
    EXPECT_EQ(ir({{"model", 7}}), ir({{"model", 1}}));
    EXPECT_EQ(ir({{"model", -2}}), ir({}));
    EXPECT_NE(ir({{"model", 1}}), ir({}));
    EXPECT_EQ(ir({{"trim", 10}}), ir({{"trim", 4}}));
    EXPECT_EQ(peakAbs(ir({{"trim", 0}})), 0.0);
    EXPECT_EQ(ir({{"bass", kNaN}}), ir({}));
}

TEST(VoxTopBoostToneStack, DefaultsAndBrightLevels) {
    Signal ir = impulseResponse("voxTopBoostToneStack", 48000.0, {}, 1 << 15);
    // With the knobs at half the treble part of this peak is zero and the bass part is -3 * 0.5 =
    // -1.5 dB.
    EXPECT_NEAR(responseDb(ir, 3200.0, 48000.0), -1.5, 0.01);
    EXPECT_NEAR(responseDb(ir, 30.0, 48000.0), 0.0, 0.01);
    Signal bright = impulseResponse("voxTopBoostToneStack", 48000.0, {{"bright", 1}}, 1 << 15);
    // Subtracting the default response cancels the rest of the stack. Full bright is a 12 dB
    // shelf, which has half of that at its corner.
    EXPECT_NEAR(responseDb(bright, 4500.0, 48000.0) - responseDb(ir, 4500.0, 48000.0), 6.0, 0.01);
}

TEST(ToneStacks, ANullInputAfterLoudMaterialRingsOut) {
    for (const char* key : {"guitarToneStack", "voxTopBoostToneStack"}) {
        OpDriver op = preparedOp(key, 48000.0);
        Signal x = noise(2048, 0.9f, 2);
        op.render(2048, {x.data()});
        // A null input must still run the filters, so that the energy stored from the noise comes
        // out instead of being cut off.
        EXPECT_GT(peakAbs(op.render(64, {nullptr})), 1e-5) << key;
    }
}

TEST(ProportionalQ, QFollowsTheGainTable) {
    using kelm_q = double;
    // The sign of the gain does not matter and Q stops rising at 12 dB, as the 24 dB row shows.
    // The 2 dB row checks a value between entries: 0.27, not the 0.285 of a straight line from 1
    // to 3 dB.
    const struct {
        kelm_q gainDb, q;
    } cases[] = {{1, 0.235}, {3, 0.335}, {7.5, 0.78}, {12, 1.06}, {-12, 1.06}, {24, 1.06}, {2, 0.27}};
    for (const auto& c : cases) {
        // The response equals the cookbook peak of that Q.
        Signal ir = impulseResponse("proportionalQ", 48000.0, {{"gainDb", c.gainDb}}, 1 << 15);
        const Response want = peak(1000, c.q, c.gainDb);
        // The 1000 Hz centre is left out because a peak has the same gain there whatever its Q;
        // only the skirts tell one Q from another.
        for (double f : {300.0, 700.0, 1500.0, 4000.0})
            EXPECT_NEAR(responseDb(ir, f, 48000.0), dbOf(want(f, 48000.0)), 0.005) << c.gainDb << " at " << f;
    }
}

// Zero gain and zero mix must return the input bit for bit. The last check puts the frequency
// ceiling at 0.49 of the rate, 23520 Hz at 48 kHz.
TEST(ProportionalQ, RulesForZeroGainMixAndFrequency) {
    EXPECT_EQ(impulseResponse("proportionalQ", 48000.0, {{"gainDb", 0}}, 512), impulse(512));
    Signal x = noise(2048, 0.5f, 4);
    Signal dry = preparedOp("proportionalQ", 48000.0, {{"gainDb", 12}, {"mix", 0}}).render(2048, {x.data()});
    EXPECT_EQ(dry, x);
    EXPECT_EQ(impulseResponse("proportionalQ", 48000.0, {{"gainDb", 6}, {"freq", 30000}}, 2048),
              impulseResponse("proportionalQ", 48000.0, {{"gainDb", 6}, {"freq", 23520}}, 2048));
}

TEST(PresenceShelf, FrequencyIsHeldBelowNyquist) {
    EXPECT_EQ(impulseResponse("presenceShelf", 48000.0, {{"peakDb", 6}, {"freq", 30000}}, 2048),
              impulseResponse("presenceShelf", 48000.0, {{"peakDb", 6}, {"freq", 23900}}, 2048));
}

TEST(HeadBumpAndBootstrap, ClampsAndMix) {
    auto ir = [](const char* key, ParamList p) { return impulseResponse(key, 48000.0, p, 4096); };
    EXPECT_EQ(ir("headBumpEQ", {{"gain", -3}}), ir("headBumpEQ", {{"gain", 0}}));
    EXPECT_EQ(ir("bootstrapLF", {{"freq", 100}}), ir("bootstrapLF", {{"freq", 50}}));
    EXPECT_EQ(ir("headBumpEQ", {{"output", -30}}), ir("headBumpEQ", {{"output", -24}}));
    EXPECT_EQ(ir("bootstrapLF", {{"output", -30}}), ir("bootstrapLF", {{"output", -24}}));
    Signal x = noise(2048, 0.5f, 4);
    Signal dry = preparedOp("headBumpEQ", 48000.0, {{"mix", 0}, {"output", 6}}).render(2048, {x.data()});
    // The output gain also applies to the dry signal: with mix at 0, 6 dB still multiplies the
    // input by 1.995.
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(dry[i], x[i] * std::pow(10.0, 6.0 / 20.0), 1e-5);
}

TEST(BootstrapLF, HighQGivesAResonantPeakAboveTheCorner) {
    // At 6 Hz and a Q of 15 the ringing decays with a time constant of Q / (pi f), about 0.8 s.
    // The 5.5 s render covers nearly seven of them, so cutting it off barely affects the reading.
    Signal ir = impulseResponse("bootstrapLF", 48000.0, {{"Q", 15}}, 1 << 18);
    // A second-order high-pass has a gain of Q at its corner, here 23.5 dB. At 2 Hz, a third of
    // the corner, it is down to about -18 dB.
    EXPECT_NEAR(responseDb(ir, 6.0, 48000.0), 20.0 * std::log10(15.0), 0.1);
    EXPECT_LT(responseDb(ir, 2.0, 48000.0), -15.0);
}

}  // namespace
