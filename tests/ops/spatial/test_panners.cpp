#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "op_harness.h"

namespace {

using namespace tstest::spatial;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Signal constant(int length, float value) { return Signal(static_cast<std::size_t>(length), value); }

// --------------------------------------------------------- mid/side coding

TEST(MsCoding, EncodesAndDecodesTheTextbookCases) {
    struct Case {
        float left, right, mid, side;
    };
    for (Case c : {Case{1, 0, 0.5f, 0.5f}, Case{0, 1, 0.5f, -0.5f}, Case{1, 1, 1, 0}, Case{1, -1, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.right));
        OpInstance enc("msEncode"), dec("msDecode");
        Signal l = constant(8, c.left), r = constant(8, c.right);
        auto ms = render(enc, {&l, &r}, 2, 8);
        EXPECT_EQ(ms[0][7], c.mid);
        EXPECT_EQ(ms[1][7], c.side);
        auto lr = render(dec, {&ms[0], &ms[1]}, 2, 8);
        EXPECT_EQ(lr[0][7], c.left);
        EXPECT_EQ(lr[1][7], c.right);
    }
}

TEST(MsCoding, EncodingThenDecodingReturnsNoiseWithinFloatRounding) {
    OpInstance enc("msEncode"), dec("msDecode");
    Signal l = noise(4096, 1.0f, 21), r = noise(4096, 1.0f, 22);
    auto ms = render(enc, {&l, &r}, 2, 4096);
    auto lr = render(dec, {&ms[0], &ms[1]}, 2, 4096);
    for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_NEAR(lr[0][i], l[i], 2e-7) << i;
        ASSERT_NEAR(lr[1][i], r[i], 2e-7) << i;
    }
}

TEST(MsCoding, DecodingWithoutSideGivesMidOnBothSides) {
    OpInstance dec("msDecode");
    Signal mid = noise(256, 1.0f, 23);
    auto lr = render(dec, {&mid, nullptr}, 2, 256);
    EXPECT_EQ(lr[0], mid);
    EXPECT_EQ(lr[1], mid);
}

TEST(MsCoding, WorksInPlaceWhenAnOutputSharesAnInputBuffer) {
    OpInstance enc("msEncode");
    Signal l = constant(4, 1.0f), r = constant(4, 0.0f);
    Signal side(4);
    enc.call({l.data(), r.data()}, {l.data(), side.data()}, 4);  // mid written over left
    EXPECT_EQ(l[3], 0.5f);
    EXPECT_EQ(side[3], 0.5f);
}

// ----------------------------------------------------------------- panner

struct PanCase {
    double pan;
    double law;
    float left, right;
};

class PannerLaw : public ::testing::TestWithParam<PanCase> {};

TEST_P(PannerLaw, PlacesAFullScaleSignalWithTheLawsGains) {
    const auto c = GetParam();
    OpInstance op("panner");
    op.set("pan", c.pan).set("law", c.law);
    op.reset();
    Signal one = constant(64, 1.0f);
    auto out = render(op, {&one, &one}, 2, 64);
    EXPECT_NEAR(out[0][63], c.left, 1e-4);
    EXPECT_NEAR(out[1][63], c.right, 1e-4);
}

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
    OpInstance op("panner");
    op.set("pan", -1).set("law", 0);  // linear: the right gain reads the position directly
    op.reset();
    Signal one = constant(240, 1.0f);
    render(op, {&one, &one}, 2, 64);
    op.set("pan", 1);
    auto out = render(op, {&one, &one}, 2, 240);  // 5 ms at 48 kHz
    EXPECT_NEAR(out[1][239], 1.0 - std::exp(-1.0), 0.002);
    op.reset();
    out = render(op, {&one, &one}, 2, 1);
    EXPECT_FLOAT_EQ(out[1][0], 1.0f);  // after a reset it stands at the target
}

TEST(Panner, ANullNameChangesNothing) {
    OpInstance a("panner"), b("panner");
    a.set(nullptr, 1.0);
    a.reset();
    b.reset();
    Signal one = constant(64, 1.0f);
    EXPECT_EQ(render(a, {&one, &one}, 2, 64), render(b, {&one, &one}, 2, 64));
}

// ---------------------------------------------------------------- autopan

TEST(Autopan, DepthZeroIsAFixedCentrePan) {
    OpInstance op("autopan");
    op.set("depth", 0).set("rateHz", 5);
    op.reset();
    Signal one = constant(48000, 1.0f);
    for (const Signal& side : render(op, {&one, &one}, 2, 48000)) {
        for (float g : side) ASSERT_NEAR(g, 0.7071, 1e-4);
    }
}

TEST(Autopan, EachShapeStartsWhereItShouldAndSwingsAcrossTheField) {
    struct Case {
        double shape;
        float startLeft, startRight;      // first sample
        float quarterLeft, quarterRight;  // a quarter period on
    };
    for (Case c : {Case{0, 0.7071f, 0.7071f, 0.0f, 1.0f},   // sine: centre, moving right
                   Case{1, 1.0f, 0.0f, 0.7071f, 0.7071f},   // triangle: hard left, through the centre
                   Case{2, 0.0f, 1.0f, 0.0f, 1.0f}}) {      // square: hard right
        SCOPED_TRACE(c.shape);
        OpInstance op("autopan");
        op.set("shape", c.shape).set("rateHz", 1);
        op.reset();
        Signal one = constant(12001, 1.0f);
        auto out = render(op, {&one, &one}, 2, 12001);
        EXPECT_NEAR(out[0][0], c.startLeft, 1e-4);
        EXPECT_NEAR(out[1][0], c.startRight, 1e-4);
        EXPECT_NEAR(out[0][12000], c.quarterLeft, 1e-3);
        EXPECT_NEAR(out[1][12000], c.quarterRight, 1e-3);
    }
}

TEST(Autopan, TheSineSwingsAtTheSetRate) {
    for (double rate : {0.5, 3.0, 20.0, 50.0}) {
        SCOPED_TRACE(rate);
        OpInstance op("autopan");
        op.set("rateHz", rate);
        op.reset();
        Signal one = constant(96000, 1.0f);
        auto out = render(op, {&one, &one}, 2, 96000);
        int crossings = 0;  // of the centre, twice per cycle
        for (std::size_t i = 2; i < out[0].size(); ++i)
            if ((out[1][i] > out[0][i]) != (out[1][i - 1] > out[0][i - 1])) ++crossings;
        EXPECT_NEAR(crossings, 2 * 2 * std::min(rate, 20.0), 1);  // 2 s; rates above 20 Hz are held there
    }
}

TEST(Autopan, TheSquareSwitchesHardBetweenTheSidesEveryHalfPeriod) {
    OpInstance op("autopan");
    op.set("shape", 2).set("rateHz", 2);
    op.reset();
    Signal one = constant(48000, 1.0f);
    auto out = render(op, {&one, &one}, 2, 48000);
    std::vector<int> switches;
    for (std::size_t i = 0; i < out[1].size(); ++i) {
        ASSERT_TRUE(std::fabs(out[1][i]) < 1e-6 || std::fabs(out[1][i] - 1.0f) < 1e-6) << i;  // no smoothing
        if (i > 0 && (out[1][i] > 0.5f) != (out[1][i - 1] > 0.5f)) switches.push_back(static_cast<int>(i));
    }
    ASSERT_EQ(switches.size(), 3u);  // right, left, right, left in one second at 2 Hz
    for (std::size_t k = 0; k < switches.size(); ++k) EXPECT_NEAR(switches[k], 12000 * (k + 1), 2);
}

TEST(Autopan, PhaseTakesEffectAtTheNextResetAnd360RestartsAtZero) {
    OpInstance moved("autopan"), still("autopan");
    moved.reset();
    still.reset();
    Signal one = constant(512, 1.0f);
    render(moved, {&one, &one}, 2, 100);
    render(still, {&one, &one}, 2, 100);
    moved.set("phaseDeg", 90);
    EXPECT_EQ(render(moved, {&one, &one}, 2, 412), render(still, {&one, &one}, 2, 412));
    moved.reset();
    auto out = render(moved, {&one, &one}, 2, 1);
    EXPECT_NEAR(out[1][0], 1.0, 1e-6);  // the sine at 90 degrees: hard right

    OpInstance full("autopan"), zero("autopan");
    full.set("phaseDeg", 360);
    full.reset();
    zero.reset();
    EXPECT_EQ(render(full, {&one, &one}, 2, 512), render(zero, {&one, &one}, 2, 512));
}

TEST(Autopan, OutOfRangeSettingsAreHeldAtTheirLimits) {
    struct Case {
        const char* name;
        double value, equivalent;
    };
    for (Case c : {Case{"rateHz", 0, 0.01}, Case{"rateHz", 1e9, 20}, Case{"depth", 4, 1}, Case{"shape", 9, 2},
                   Case{"shape", 1.7, 1}, Case{"phaseDeg", -90, 0}, Case{"rateHz", kNaN, 1}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        OpInstance a("autopan"), b("autopan");
        a.set(c.name, c.value);
        b.set(c.name, c.equivalent);
        a.reset();
        b.reset();
        Signal one = constant(4800, 1.0f);
        EXPECT_EQ(render(a, {&one, &one}, 2, 4800), render(b, {&one, &one}, 2, 4800));
    }
}

// --------------------------------------------------------- voicePanSpread

struct VoiceCase {
    double voiceIdx, numVoices, spread;
    float position;  // 0 hard left .. 1 hard right
};

class VoicePlacement : public ::testing::TestWithParam<VoiceCase> {};

TEST_P(VoicePlacement, PutsEachVoiceAtItsPlaceInTheFan) {
    const auto c = GetParam();
    OpInstance op("voicePanSpread");
    op.set("voiceIdx", c.voiceIdx).set("numVoices", c.numVoices).set("spread", c.spread).set("panLaw", 2);
    Signal one = constant(16, 1.0f);
    auto out = render(op, {&one, &one}, 2, 16);  // linear law: the gains read the position
    EXPECT_NEAR(out[0][15], 1.0f - c.position, 1e-6);
    EXPECT_NEAR(out[1][15], c.position, 1e-6);
}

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
        double law;
        double centreDb;
    };
    // Equal power -3.01 dB, its 0.75th power -2.26 dB, linear -6.02 dB; out-of-range laws held at the ends.
    for (Case c : {Case{0, -3.01}, Case{1, -2.26}, Case{2, -6.02}, Case{5, -6.02}, Case{-1, -3.01}}) {
        SCOPED_TRACE(c.law);
        OpInstance op("voicePanSpread");
        op.set("panLaw", c.law);
        Signal one = constant(16, 1.0f);
        auto out = render(op, {&one, &one}, 2, 16);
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
        OpInstance op(c.key);
        op.set("depth", 0);
        op.reset();
        Signal one = constant(16, 1.0f);
        auto out = render(op, {&one, nullptr}, 2, 16);
        EXPECT_NEAR(out[0][15], c.centreGain, 1e-4);
        EXPECT_NEAR(out[1][15], c.centreGain, 1e-4);
    }
}

TEST(StereoPanners, UnconnectedInputsGiveSilence) {
    for (const char* key : {"panner", "autopan", "voicePanSpread", "msEncode", "msDecode"}) {
        SCOPED_TRACE(key);
        OpInstance op(key);
        op.reset();
        Signal a = constant(16, 7.0f), b = constant(16, 7.0f);
        op.call({nullptr, nullptr}, {a.data(), b.data()}, 16);
        EXPECT_EQ(a, constant(16, 0.0f));
        EXPECT_EQ(b, constant(16, 0.0f));
    }
}

}  // namespace
