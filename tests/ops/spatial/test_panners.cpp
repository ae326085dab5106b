/*
 * Checks mid/side coding and the three panning ops by feeding constant ones, so that the output
 * samples are the channel gains themselves. Noise is used where rounding or exact passing matters.
 * Settings are written first and then, for the ops that glide or keep a phase, taken over by a
 * reset before rendering; tests that skip the reset do so to watch the change itself. Limits are
 * tested by comparing an out-of-range value with its in-range equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --------------------------------------------------------- mid/side coding

TEST(MsCoding, EncodesAndDecodesTheTextbookCases) {
    struct Case {
        float left, right, mid, side;
    };
    // Mid is half the sum and side half the difference: (1, -1) gives mid 0 and side 1. Decoding
    // adds and subtracts them, 0 + 1 and 0 - 1, and returns the pair.
    for (Case c : {Case{1, 0, 0.5f, 0.5f}, Case{0, 1, 0.5f, -0.5f}, Case{1, 1, 1, 0}, Case{1, -1, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.right));
        OpDriver enc("msEncode"), dec("msDecode");
        Signal l = filled(8, c.left), r = filled(8, c.right);
        auto ms = enc.renderAll(8, {l.data(), r.data()});
        // Exact comparison is fair here, since halves and ones have no rounding in float.
        EXPECT_EQ(ms[0][7], c.mid);
        EXPECT_EQ(ms[1][7], c.side);
        auto lr = dec.renderAll(8, {ms[0].data(), ms[1].data()});
        EXPECT_EQ(lr[0][7], c.left);
        EXPECT_EQ(lr[1][7], c.right);
    }
}

TEST(MsCoding, EncodingThenDecodingReturnsNoiseWithinFloatRounding) {
    OpDriver enc("msEncode"), dec("msDecode");
    Signal l = noise(4096, 1.0f, 21), r = noise(4096, 1.0f, 22);
    auto ms = enc.renderAll(4096, {l.data(), r.data()});
    auto lr = dec.renderAll(4096, {ms[0].data(), ms[1].data()});
    for (std::size_t i = 0; i < l.size(); ++i) {
        // The halved sum and difference are rounded, so noise does not come back bit for bit. The
        // bound is less than two float steps just above 1 (1.19e-7 each).
        ASSERT_NEAR(lr[0][i], l[i], 2e-7) << i;
        ASSERT_NEAR(lr[1][i], r[i], 2e-7) << i;
    }
}

TEST(MsCoding, DecodingWithoutSideGivesMidOnBothSides) {
    OpDriver dec("msDecode");
    Signal mid = noise(256, 1.0f, 23);
    // A null side reads as zeros, and mid plus or minus zero is mid, hence the exact comparison
    // below.
    auto lr = dec.renderAll(256, {mid.data(), nullptr});
    EXPECT_EQ(lr[0], mid);
    EXPECT_EQ(lr[1], mid);
}

TEST(MsCoding, WorksInPlaceWhenAnOutputSharesAnInputBuffer) {
    OpDriver enc("msEncode");
    Signal l = filled(4, 1.0f), r = filled(4, 0.0f);
    Signal side(4);
    // Both inputs of a frame must be read before either output is written. If side were computed
    // after mid had replaced left, it would be (0.5 - 0) / 2 = 0.25 instead of 0.5.
    enc.call({l.data(), r.data()}, {l.data(), side.data()}, 4);  // mid written over left
    EXPECT_EQ(l[3], 0.5f);
    EXPECT_EQ(side[3], 0.5f);
}

// ----------------------------------------------------------------- panner

struct PanCase {
    // From -1, hard left, to 1, hard right; values beyond are held at the ends.
    double pan;
    // 0 linear, 1 equal power, 2 the square root of the product of the two. Fractions are cut off,
    // not rounded.
    double law;
    float left, right;
};

class PannerLaw : public ::testing::TestWithParam<PanCase> {};

TEST_P(PannerLaw, PlacesAFullScaleSignalWithTheLawsGains) {
    const auto c = GetParam();
    OpDriver op("panner");
    op.setParam("pan", c.pan).setParam("law", c.law);
    // The reset puts the gains at their targets; without it they would still be gliding at sample
    // 63.
    op.reset();
    Signal one = filled(64, 1.0f);
    auto out = op.renderAll(64, {one.data(), one.data()});
    EXPECT_NEAR(out[0][63], c.left, 1e-4);
    EXPECT_NEAR(out[1][63], c.right, 1e-4);
}

// The position is (pan + 1) / 2. Pan 0.5 under the linear law gives 0.75 right and 0.25 left; pan
// -0.5 under equal power gives cos and sin of 22.5 degrees, 0.9239 and 0.3827. A value that does
// not fit a float leaves the default, pan 0 and law 1, in place.
INSTANTIATE_TEST_SUITE_P(
    Table, PannerLaw,
    ::testing::Values(PanCase{0, 1, 0.7071f, 0.7071f},    // equal power: -3.01 dB at the centre
                      PanCase{0, 0, 0.5f, 0.5f},          // linear: -6.02 dB
                      PanCase{0, 2, 0.5946f, 0.5946f},    // square root of the product: -4.52 dB
                      PanCase{1, 1, 0.0f, 1.0f}, PanCase{-1, 1, 1.0f, 0.0f},
                      PanCase{0.5, 0, 0.25f, 0.75f}, PanCase{-0.5, 1, 0.9239f, 0.3827f},
                      PanCase{1, 2, 0.0f, 1.0f},
                      PanCase{0, 1.9, 0.7071f, 0.7071f},  // law truncated to 1
                      PanCase{0, -3, 0.5f, 0.5f},         // law held at 0
                      PanCase{0, 7, 0.5946f, 0.5946f},    // law held at 2
                      PanCase{2, 1, 0.0f, 1.0f},          // pan held at 1
                      PanCase{1e30, 1, 0.0f, 1.0f},       // still a float: held at 1
                      PanCase{1e300, 1, 0.7071f, 0.7071f},  // not a float: ignored
                      PanCase{kNaN, kNaN, 0.7071f, 0.7071f}));

TEST(Panner, AJumpAcrossTheFieldGlides63PercentOfTheWayIn5Ms) {
    OpDriver op("panner");
    op.setParam("pan", -1).setParam("law", 0);  // linear: the right gain reads the position directly
    op.reset();
    Signal one = filled(240, 1.0f);
    op.renderAll(64, {one.data(), one.data()});
    // No reset follows, so the position glides from hard left to hard right while the next block
    // plays.
    op.setParam("pan", 1);
    auto out = op.renderAll(240, {one.data(), one.data()});  // 5 ms at 48 kHz
    // The glide's time constant is 5 ms, so after 240 samples the right gain has covered 1 - 1/e,
    // about 0.632.
    EXPECT_NEAR(out[1][239], 1.0 - std::exp(-1.0), 0.002);
    op.reset();
    out = op.renderAll(1, {one.data(), one.data()});
    EXPECT_FLOAT_EQ(out[1][0], 1.0f);  // after a reset it stands at the target
}

TEST(Panner, ANullNameChangesNothing) {
    OpDriver a("panner"), b("panner");
    // The null name must be turned away before it is compared with a parameter name; the render
    // then equals that of an untouched instance.
    a.setParam(nullptr, 1.0);
    a.reset();
    b.reset();
    Signal one = filled(64, 1.0f);
    EXPECT_EQ(a.renderAll(64, {one.data(), one.data()}), b.renderAll(64, {one.data(), one.data()}));
}

// ---------------------------------------------------------------- autopan

TEST(Autopan, DepthZeroIsAFixedCentrePan) {
    OpDriver op("autopan");
    // A rate of 5 Hz over one second runs through five cycles, so any movement left at depth 0
    // would show.
    op.setParam("depth", 0).setParam("rateHz", 5);
    op.reset();
    Signal one = filled(48000, 1.0f);
    for (const Signal& side : op.renderAll(48000, {one.data(), one.data()})) {
        for (float g : side) ASSERT_NEAR(g, 0.7071, 1e-4);
    }
}

TEST(Autopan, EachShapeStartsWhereItShouldAndSwingsAcrossTheField) {
    struct Case {
        double shape;
        float startLeft, startRight;      // first sample
        float quarterLeft, quarterRight;  // a quarter period on
    };
    // At 1 Hz and 48 kHz a quarter period is 12000 samples. By then the sine has gone from the
    // centre to hard right and the triangle from hard left to the centre, while the square is
    // still in its first half.
    for (Case c : {Case{0, 0.7071f, 0.7071f, 0.0f, 1.0f},   // sine: centre, moving right
                   Case{1, 1.0f, 0.0f, 0.7071f, 0.7071f},   // triangle: hard left, through the centre
                   Case{2, 0.0f, 1.0f, 0.0f, 1.0f}}) {      // square: hard right
        SCOPED_TRACE(c.shape);
        OpDriver op("autopan");
        op.setParam("shape", c.shape).setParam("rateHz", 1);
        op.reset();
        // One sample more than a quarter period, so that index 12000 exists.
        Signal one = filled(12001, 1.0f);
        auto out = op.renderAll(12001, {one.data(), one.data()});
        EXPECT_NEAR(out[0][0], c.startLeft, 1e-4);
        EXPECT_NEAR(out[1][0], c.startRight, 1e-4);
        EXPECT_NEAR(out[0][12000], c.quarterLeft, 1e-3);
        EXPECT_NEAR(out[1][12000], c.quarterRight, 1e-3);
    }
}

TEST(Autopan, TheSineSwingsAtTheSetRate) {
    for (double rate : {0.5, 3.0, 20.0, 50.0}) {
        SCOPED_TRACE(rate);
        OpDriver op("autopan");
        op.setParam("rateHz", rate);
        op.reset();
        Signal one = filled(96000, 1.0f);
        auto out = op.renderAll(96000, {one.data(), one.data()});
        int crossings = 0;  // of the centre, twice per cycle
        // A crossing is a change of the louder side. The comparison leaves out sample 0, where the
        // sine starts at the centre and the two gains tie.
        for (std::size_t i = 2; i < out[0].size(); ++i)
            if ((out[1][i] > out[0][i]) != (out[1][i - 1] > out[0][i - 1])) ++crossings;
        // Two crossings per cycle over two seconds: 2 at 0.5 Hz, 12 at 3 Hz and 80 at both 20 and
        // 50 Hz.
        EXPECT_NEAR(crossings, 2 * 2 * std::min(rate, 20.0), 1);  // 2 s; rates above 20 Hz are held there
    }
}

TEST(Autopan, TheSquareSwitchesHardBetweenTheSidesEveryHalfPeriod) {
    OpDriver op("autopan");
    op.setParam("shape", 2).setParam("rateHz", 2);
    op.reset();
    Signal one = filled(48000, 1.0f);
    auto out = op.renderAll(48000, {one.data(), one.data()});
    std::vector<int> switches;
    for (std::size_t i = 0; i < out[1].size(); ++i) {
        ASSERT_TRUE(std::fabs(out[1][i]) < 1e-6 || std::fabs(out[1][i] - 1.0f) < 1e-6) << i;  // no smoothing
        if (i > 0 && (out[1][i] > 0.5f) != (out[1][i - 1] > 0.5f)) switches.push_back(static_cast<int>(i));
    }
    // Asserted, not expected, because the positions below mean nothing if the count is wrong. The
    // half period is 12000 samples, so the switches fall near 12000, 24000 and 36000; the next
    // would come at 48000, just past the render.
    ASSERT_EQ(switches.size(), 3u);  // right, left, right, left in one second at 2 Hz
    for (std::size_t k = 0; k < switches.size(); ++k) EXPECT_NEAR(switches[k], 12000 * (k + 1), 2);
}

TEST(Autopan, PhaseTakesEffectAtTheNextResetAnd360RestartsAtZero) {
    OpDriver moved("autopan"), still("autopan");
    moved.reset();
    still.reset();
    Signal one = filled(512, 1.0f);
    // Both instances run for 100 samples first, so the phase is written in the middle of a cycle.
    moved.renderAll(100, {one.data(), one.data()});
    still.renderAll(100, {one.data(), one.data()});
    moved.setParam("phaseDeg", 90);
    // The new phase must not disturb the running oscillator: the output stays equal to that of the
    // untouched instance until a reset.
    EXPECT_EQ(moved.renderAll(412, {one.data(), one.data()}), still.renderAll(412, {one.data(), one.data()}));
    moved.reset();
    auto out = moved.renderAll(1, {one.data(), one.data()});
    EXPECT_NEAR(out[1][0], 1.0, 1e-6);  // the sine at 90 degrees: hard right

    OpDriver full("autopan"), zero("autopan");
    full.setParam("phaseDeg", 360);
    full.reset();
    zero.reset();
    // 360 degrees wraps to 0, sample for sample, with no residue from the conversion.
    EXPECT_EQ(full.renderAll(512, {one.data(), one.data()}), zero.renderAll(512, {one.data(), one.data()}));
}

TEST(Autopan, OutOfRangeSettingsAreHeldAtTheirLimits) {
    struct Case {
        const char* name;
        double value, equivalent;
    };
    // Each value is paired with the in-range one it should become. Rates are held between 0.01 and
    // 20 Hz, shape 1.7 is cut to 1, and a NaN rate leaves the default of 1 Hz.
    for (Case c : {Case{"rateHz", 0, 0.01}, Case{"rateHz", 1e9, 20}, Case{"depth", 4, 1}, Case{"shape", 9, 2},
                   Case{"shape", 1.7, 1}, Case{"phaseDeg", -90, 0}, Case{"rateHz", kNaN, 1}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        OpDriver a("autopan"), b("autopan");
        a.setParam(c.name, c.value);
        b.setParam(c.name, c.equivalent);
        // Needed for the "phaseDeg" case, as the phase is only taken over at a reset.
        a.reset();
        b.reset();
        Signal one = filled(4800, 1.0f);
        EXPECT_EQ(a.renderAll(4800, {one.data(), one.data()}), b.renderAll(4800, {one.data(), one.data()}));
    }
}

// --------------------------------------------------------- voicePanSpread

struct VoiceCase {
    double voiceIdx, numVoices, spread;
    // Voice i of n sits at i / (n - 1), and the spread draws it towards the centre: 0.5 + spread x
    // (i / (n - 1) - 0.5). Voice 3 of 4 at spread 0.5 gives 0.75.
    float position;  // 0 hard left .. 1 hard right
};

class VoicePlacement : public ::testing::TestWithParam<VoiceCase> {};

TEST_P(VoicePlacement, PutsEachVoiceAtItsPlaceInTheFan) {
    const auto c = GetParam();
    OpDriver op("voicePanSpread");
    // No reset follows, and the tight tolerance at sample 15 leaves no room for a glide: this op
    // must take its settings at once.
    op.setParam("voiceIdx", c.voiceIdx).setParam("numVoices", c.numVoices).setParam("spread", c.spread).setParam("panLaw", 2);
    Signal one = filled(16, 1.0f);
    auto out = op.renderAll(16, {one.data(), one.data()});  // linear law: the gains read the position
    EXPECT_NEAR(out[0][15], 1.0f - c.position, 1e-6);
    EXPECT_NEAR(out[1][15], c.position, 1e-6);
}

// The count is handled before the voice: 500 is held at 64, so voice 63 is the last and sits at 1.
// 1.9 becomes one voice, which stands at the centre instead of dividing by zero. In the NaN case,
// voice 2 of 3 is at the edge and the default spread halves that to 0.75.
INSTANTIATE_TEST_SUITE_P(Table, VoicePlacement,
                         ::testing::Values(VoiceCase{0, 4, 1, 0.0f}, VoiceCase{1, 4, 1, 1.0f / 3},
                                           VoiceCase{2, 4, 1, 2.0f / 3}, VoiceCase{3, 4, 1, 1.0f},
                                           VoiceCase{0, 4, 0.5, 0.25f}, VoiceCase{3, 4, 0.5, 0.75f},
                                           VoiceCase{5, 1, 1, 0.5f},       // one voice: centre
                                           VoiceCase{3, 4, 0, 0.5f},       // no spread: centre
                                           VoiceCase{10, 4, 1, 1.0f},      // past the count: held at the edge
                                           VoiceCase{2.7, 4.9, 1, 2.0f / 3},  // both rounded down
                                           VoiceCase{-5, 4, 1, 0.0f},      // voice held at 0
                                           VoiceCase{63, 500, 1, 1.0f},    // 64 voices at most
                                           VoiceCase{1, 1.9, 1, 0.5f},     // fewer than 2: one voice
                                           VoiceCase{2, 3, kNaN, 0.75f})); // spread ignored: 0.5

TEST(VoicePanSpread, CentreGainsFollowThePanLaw) {
    struct Case {
        // The numbering differs from the panner's "law": here 0 is equal power and 2 is linear.
        double law;
        double centreDb;
    };
    // Equal power -3.01 dB, its 0.75th power -2.26 dB, linear -6.02 dB; out-of-range laws held at the ends.
    for (Case c : {Case{0, -3.01}, Case{1, -2.26}, Case{2, -6.02}, Case{5, -6.02}, Case{-1, -3.01}}) {
        SCOPED_TRACE(c.law);
        OpDriver op("voicePanSpread");
        // Only the law is written, so the test also relies on the default voice settings standing
        // at the centre.
        op.setParam("panLaw", c.law);
        Signal one = filled(16, 1.0f);
        auto out = op.renderAll(16, {one.data(), one.data()});
        EXPECT_NEAR(toDb(out[0][15]), c.centreDb, 0.01);
        EXPECT_NEAR(toDb(out[1][15]), c.centreDb, 0.01);
    }
}

TEST(StereoPanners, ASingleConnectedInputIsFoldedWithSilenceExceptInVoicePanSpread) {
    struct Case {
        const char* key;
        float centreGain;
    };
    // At the centre with the equal-power law: the panners fold with a null input read as 0.
    for (Case c : {Case{"panner", 0.3536f}, Case{"autopan", 0.3536f}, Case{"voicePanSpread", 0.7071f}}) {
        SCOPED_TRACE(c.key);
        OpDriver op(c.key);
        // Written to each op for the sake of autopan, which has to stand still at the centre here.
        op.setParam("depth", 0);
        op.reset();
        Signal one = filled(16, 1.0f);
        auto out = op.renderAll(16, {one.data(), nullptr});
        EXPECT_NEAR(out[0][15], c.centreGain, 1e-4);
        EXPECT_NEAR(out[1][15], c.centreGain, 1e-4);
    }
}

TEST(StereoPanners, UnconnectedInputsGiveSilence) {
    for (const char* key : {"panner", "autopan", "voicePanSpread", "msEncode", "msDecode"}) {
        SCOPED_TRACE(key);
        OpDriver op(key);
        op.reset();
        // The outputs start at 7, so silence has to be written; a call that returned early and
        // left the buffers alone would fail.
        Signal a = filled(16, 7.0f), b = filled(16, 7.0f);
        op.call({nullptr, nullptr}, {a.data(), b.data()}, 16);
        EXPECT_EQ(a, filled(16, 0.0f));
        EXPECT_EQ(b, filled(16, 0.0f));
    }
}

}  // namespace
