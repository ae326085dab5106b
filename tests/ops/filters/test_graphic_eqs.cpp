// "graphicEQ", "limitedActionEQ" and "linearPhaseEQ": responses against the
// product of their sections' prototypes, the indexed parameter names, band
// layouts, the linear-phase tree's latency and symmetry, and the Nyquist
// limits of their band centres.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/filters/eq_common.h"
#include "ops/filters/eq_prototypes.h"

namespace {

using namespace tstest;
using namespace tstest::eqproto;

// Tests three equalisers, starting with the parsers that turn names such as "gainBand3" into band
// numbers. For the two recursive equalisers, expected curves are built by chaining one peak
// prototype per active band and compared with a rendered impulse response. The linear-phase
// equaliser is judged in time as well, by its delay and by the mirror symmetry of its impulse
// response. Rules for limits and ignored names are checked by exact equality with a reference
// render, often the flat one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ name parser

TEST(IndexedNames, GainBandTakesSignDigitsAndTrailingText) {
    using kelm::ops::eq::gainBandIndex;
    // The limit is exclusive, so 31 admits 0 to 30, and -1 means no such band. Parsing is lenient
    // after the prefix: missing digits count as 0 and trailing text is dropped. A number too large
    // to hold must be refused, not wrapped into range.
    EXPECT_EQ(gainBandIndex("gainBand3", 31), 3);
    EXPECT_EQ(gainBandIndex("gainBand03x", 31), 3);
    EXPECT_EQ(gainBandIndex("gainBand", 31), 0);
    EXPECT_EQ(gainBandIndex("gainBand+7", 31), 7);
    EXPECT_EQ(gainBandIndex("gainBand-1", 31), -1);
    EXPECT_EQ(gainBandIndex("gainBand-0", 31), 0);
    EXPECT_EQ(gainBandIndex("gainBand31", 31), -1);
    EXPECT_EQ(gainBandIndex("gainBand99999999999999999999999", 31), -1);
    EXPECT_EQ(gainBandIndex("gainBan3", 31), -1);
    EXPECT_EQ(gainBandIndex(nullptr, 31), -1);
}

TEST(IndexedNames, BandDbWantsDigitsThenExactlyDb) {
    using kelm::ops::eq::bandDbNumber;
    // Unlike the gain parser, numbering starts at 1 and the limit itself is valid. Leading zeros
    // are harmless at any length, but a sign, a missing digit, different letter case or extra text
    // gives -1.
    EXPECT_EQ(bandDbNumber("band5Db", 10), 5);
    EXPECT_EQ(bandDbNumber("band05Db", 10), 5);
    EXPECT_EQ(bandDbNumber("band0000000000000000000000010Db", 10), 10);
    EXPECT_EQ(bandDbNumber("band10Db", 10), 10);
    EXPECT_EQ(bandDbNumber("band0Db", 10), -1);
    EXPECT_EQ(bandDbNumber("band11Db", 10), -1);
    EXPECT_EQ(bandDbNumber("band5db", 10), -1);
    EXPECT_EQ(bandDbNumber("band5Dbx", 10), -1);
    EXPECT_EQ(bandDbNumber("bandDb", 10), -1);
    EXPECT_EQ(bandDbNumber("band+5Db", 10), -1);
    EXPECT_EQ(bandDbNumber("band99999999999999999999Db", 10), -1);
}

// ------------------------------------------------------------ graphicEQ

// Centres fLo R^(i/(n-1)); alpha = sin w0 sinh(ln2/2 BW), i.e. Q = 1/(2 sinh(ln2/2 BW)).
Response graphicBand(double fLo, double fHi, int bands, int i, double width, double gainDb) {
    // Bandwidth is the spacing between neighbouring centres in octaves, times width. For 31.25 to
    // 16000 Hz with ten bands, r = 512 and log2(r)/9 = 1 octave, which gives Q = 1/(2
    // sinh(0.3466)) = 1.414.
    const double r = fHi / fLo, bw = width * std::log2(r) / (bands - 1);
    return peak(fLo * std::pow(r, double(i) / (bands - 1)), 1.0 / (2.0 * std::sinh(M_LN2 / 2.0 * bw)), gainDb);
}

// Each case carries an op key, its settings and the expected response as a function of frequency
// and rate.
class EqResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(EqResponse, FollowsTheProductOfItsSectionPrototypes) { expectCaseResponse(GetParam()); }

// Some rows also test limits and defaults: gainBand1 is set to 20 but expected at 12, and the
// output row scales the whole curve by 10^(-6/20) = 0.501. Bands left out of a chain must
// contribute nothing.
INSTANTIATE_TEST_SUITE_P(
    Graphic, EqResponse,
    testing::Values(
        ResponseCase{"graphicEQ", {{"gainBand0", 6}, {"gainBand4", -9}, {"gainBand9", 12}},
                     chain({graphicBand(31.25, 16000, 10, 0, 1, 6), graphicBand(31.25, 16000, 10, 4, 1, -9),
                            graphicBand(31.25, 16000, 10, 9, 1, 12)})},
        ResponseCase{"graphicEQ",
                     {{"bands", 5}, {"fLo", 100}, {"fHi", 8000}, {"width", 2}, {"gainBand1", 20}, {"gainBand3", -4}},
                     chain({graphicBand(100, 8000, 5, 1, 2, 12), graphicBand(100, 8000, 5, 3, 2, -4)})},
        ResponseCase{"graphicEQ", {{"gainBand2", 5}, {"output", -6}},
                     scaled(graphicBand(31.25, 16000, 10, 2, 1, 5), std::pow(10.0, -6.0 / 20.0))},
        ResponseCase{"limitedActionEQ", {{"gainBand0", 8}, {"gainBand3", -5}, {"gainBand6", 3}},
                     [](double f, double fs) {
                         // No bandwidth is passed, so 1.6803 has to be the default; it gives Q =
                         // 1.296/1.085, about 1.19.
                         const double b = 1.6803, q = std::sqrt(b) / (b - 1 / b);
                         return chain({peak(50, q, 8), peak(800, q, -5), peak(12500, q, 3)})(f, fs);
                     }},
        ResponseCase{"limitedActionEQ", {{"gainBand2", 4}, {"bandwidth", 2.5}},
                     [](double f, double fs) {
                         // A larger ratio widens the band: Q = 1.581/2.1, about 0.75.
                         const double b = 2.5, q = std::sqrt(b) / (b - 1 / b);
                         return peak(320, q, 4)(f, fs);
                     }}));

TEST(GraphicEQ, DefaultsPassTheInputUnchanged) {
    Signal x = noise(4096, 0.5f, 3);
    OpDriver op = preparedOp("graphicEQ", 48000.0);
    // Exact equality: with every gain at zero no filter may add even rounding noise.
    EXPECT_EQ(op.render(4096, {x.data()}), x);
}

TEST(GraphicEQ, TenBandsAreOneOctaveApartFrom31HzTo16kHz) {
    for (int i : {0, 3, 9}) {
        const double centre = 31.25 * std::pow(2.0, i);
        const std::string name = "gainBand" + std::to_string(i);
        // The lowest centre needs the long render, since 32768 samples hold only about 21 periods
        // of 31.25 Hz.
        Signal ir = impulseResponse("graphicEQ", 48000.0, {{name.c_str(), 10}}, 1 << 15);
        EXPECT_NEAR(responseDb(ir, centre, 48000.0), 10.0, 0.01) << centre;
        // One octave down is the neighbouring centre, so this bounds how far a band spills over.
        EXPECT_LT(responseDb(ir, centre / 2.0, 48000.0), 4.0) << centre;
    }
}

TEST(GraphicEQ, BandIndexRules) {
    const Signal flat = impulseResponse("graphicEQ", 48000.0, {}, 2048);
    EXPECT_EQ(impulseResponse("graphicEQ", 48000.0, {{"gainBand31", 6}}, 2048), flat);
    EXPECT_EQ(impulseResponse("graphicEQ", 48000.0, {{"gainBand12", 6}}, 2048), flat);
    // The gain arrives while only ten bands exist, so it must be stored and take effect once the
    // count rises to 13.
    EXPECT_NE(impulseResponse("graphicEQ", 48000.0, {{"gainBand12", 6}, {"bands", 13}}, 2048), flat);
    // A gain this small is treated as none at all, since the result must equal the flat render bit
    // for bit.
    EXPECT_EQ(impulseResponse("graphicEQ", 48000.0, {{"gainBand3", 0.009}}, 2048), flat);
    EXPECT_EQ(impulseResponse("graphicEQ", 48000.0, {{"gainBand3", kNaN}}, 2048), flat);
}

TEST(GraphicEQ, HighEdgeIsRaisedToOneAndAHalfTimesTheLowEdge) {
    // fLo 10000, fHi 12000 at 44.1 kHz: fHi becomes 15000, so band 2 of 3 sits there.
    Signal ir = impulseResponse("graphicEQ", 44100.0, {{"bands", 3}, {"fLo", 10000}, {"fHi", 12000}, {"gainBand2", 9}}, 4096);
    // The low edge stays as set, because 10000 is under 0.3 fs = 13230 Hz. The peak at 15000
    // therefore comes from the 1.5 ratio alone.
    EXPECT_NEAR(responseDb(ir, 15000.0, 44100.0), 9.0, 0.01);
}

TEST(GraphicEQ, AHighLowEdgeStaysStableAndBelowNyquist) {
    // fLo is held at 0.3 fs, so even fHi = 1.5 fLo stays below fs/2.
    for (double fs : {22050.0, 32000.0, 48000.0}) {
        // At 48 kHz the edges become 14400 and 21600 Hz. All three bands are boosted fully, the
        // hardest case for stability near the top.
        OpDriver op = preparedOp("graphicEQ", fs, {{"bands", 3}, {"fLo", 20000}, {"gainBand0", 12}, {"gainBand1", 12}, {"gainBand2", 12}});
        Signal x = noise(8192, 0.25f, 5);
        Signal y = op.render(8192, {x.data()});
        EXPECT_TRUE(allFinite(y)) << fs;
        // A finite result is not enough, as an unstable section can grow slowly and still be
        // finite after 8192 samples.
        EXPECT_LT(peakAbs(y), 20.0) << fs;
        Signal ir = impulseResponse("graphicEQ", fs, {{"bands", 3}, {"fLo", 20000}, {"gainBand0", 9}}, 8192);
        // Finding the full 9 dB at 0.3 fs shows that the low edge was moved there, not just that
        // the output stayed bounded.
        EXPECT_NEAR(responseDb(ir, 0.3 * fs, fs), 9.0, 0.05) << fs;
    }
}

TEST(GraphicEQ, MixAndOutputAreEqualPowerAndClamped) {
    Signal x = noise(2048, 0.5f, 3);
    // Mix 0 leaves the dry path at full weight, so the 12 dB band must be inaudible. The output of
    // 30 is held at 12 dB, a factor of 3.98.
    OpDriver op = preparedOp("graphicEQ", 48000.0, {{"gainBand5", 12}, {"mix", 0}, {"output", 30}});
    Signal y = op.render(2048, {x.data()});
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(y[i], x[i] * std::pow(10.0, 12.0 / 20.0), 1e-5);
}

// ------------------------------------------------------------ limitedActionEQ

TEST(LimitedActionEQ, Band3At20dBGivesPlus8dBAt800Hz) {
    // The request for 20 dB is limited to 8, and band 3 is centred at 800 Hz.
    Signal ir = impulseResponse("limitedActionEQ", 48000.0, {{"gainBand3", 20}}, 1 << 14);
    EXPECT_NEAR(responseDb(ir, 800.0, 48000.0), 8.0, 0.005);
}

TEST(LimitedActionEQ, NameAndRangeRules) {
    const Signal flat = impulseResponse("limitedActionEQ", 48000.0, {}, 2048);
    EXPECT_EQ(impulseResponse("limitedActionEQ", 48000.0, {{"gainBand7", 6}}, 2048), flat);
    // Bandwidth is held at 1.2 or more. At 1.0 the divisor b - 1/b in the Q formula would be zero;
    // at 1.2 Q is about 2.99.
    EXPECT_EQ(impulseResponse("limitedActionEQ", 48000.0, {{"gainBand2", 4}, {"bandwidth", 1.0}}, 2048),
              impulseResponse("limitedActionEQ", 48000.0, {{"gainBand2", 4}, {"bandwidth", 1.2}}, 2048));
    // A NaN here replaces the earlier 4 dB with a flat band; it does not keep the last good value.
    EXPECT_EQ(impulseResponse("limitedActionEQ", 48000.0, {{"gainBand2", 4}, {"gainBand2", kNaN}}, 2048), flat);
}

TEST(LimitedActionEQ, MixZeroPassesBothChannelsTimesTheOutputGain) {
    OpDriver op("limitedActionEQ", 48000.0, 2);
    op.setParam("gainBand4", 8).setParam("mix", 0);
    op.reset();
    // Different noise in each channel makes swapped or mixed channels show up.
    Signal l = noise(1024, 0.5f, 1), r = noise(1024, 0.5f, 2);
    auto out = op.renderAll(1024, {l.data(), r.data()});
    for (int i = 0; i < 1024; ++i) {
        ASSERT_FLOAT_EQ(out[0][i], l[i]);
        ASSERT_FLOAT_EQ(out[1][i], r[i]);
    }
}

TEST(LimitedActionEQ, TopBandStaysStableBelow25kHzSampling) {
    for (double fs : {22050.0, 32000.0}) {
        Signal ir = impulseResponse("limitedActionEQ", fs, {{"gainBand6", 8}}, 8192);
        EXPECT_TRUE(allFinite(ir));
        // The second half of the render must have rung out, which a pole on or outside the unit
        // circle would prevent.
        EXPECT_LT(peakAbs(ir, 4096), 1e-6) << fs;
        EXPECT_NEAR(responseDb(ir, std::min(12500.0, 0.45 * fs), fs), 8.0, 0.05) << fs;
    }
}

// ------------------------------------------------------------ linearPhaseEQ

constexpr int kLatency = 4599;

TEST(LinearPhaseEQ, AnImpulseReappearsAtTheSameHeight4599SamplesLater) {
    for (double fs : {44100.0, 48000.0}) {
        OpDriver op = preparedOp("linearPhaseEQ", fs);
        EXPECT_EQ(op.latency(), kLatency);
        // The render runs past twice the latency, so both halves of the symmetric response are
        // inspected.
        Signal ir = impulseResponse("linearPhaseEQ", fs, {}, 2 * kLatency + 100);
        EXPECT_NEAR(ir[kLatency], 1.0, 1e-5);
        // The main peak is cleared so that what remains is only the error of the bands summing
        // back to a pure delay.
        ir[kLatency] = 0.0f;
        EXPECT_LT(peakAbs(ir), 1e-5);
    }
}

// With two bands moved, the delay must stay the same, so it does not depend on the gains.
TEST(LinearPhaseEQ, CrossCorrelationOfNoiseFindsTheLatency) {
    Signal x = noise(16384, 0.5f, 9);
    OpDriver op = preparedOp("linearPhaseEQ", 48000.0, {{"band3Db", -6}, {"band8Db", 4}});
    Signal y = op.render(16384, {x.data()}, 512);
    EXPECT_EQ(latencyByCrossCorrelation(x, y, 6000), kLatency);
}

TEST(LinearPhaseEQ, StaticGainsGiveAResponseSymmetricAboutTheLatency) {
    // The length of 9199 samples puts the centre at index 4599, so k can run to 4599 on both sides
    // and touch the first and last samples.
    Signal ir = impulseResponse("linearPhaseEQ", 48000.0,
                                {{"band1Db", 12}, {"band2Db", -12}, {"band4Db", 7}, {"band7Db", -3}, {"band10Db", -12}},
                                2 * kLatency + 1);
    double peak = 0.0, worst = 0.0;
    for (int k = 1; k <= kLatency; ++k) {
        peak = std::max(peak, double(std::fabs(ir[kLatency + k])));
        worst = std::max(worst, double(std::fabs(ir[kLatency + k] - ir[kLatency - k])));
    }
    // Guards against a hollow pass: a plain delayed impulse is also symmetric, so the gains must
    // visibly spread the response.
    EXPECT_GT(peak, 1e-3);
    EXPECT_LT(worst, 2e-6);
}

TEST(LinearPhaseEQ, Band10AtMinus12CutsTheTopOctaveOnly) {
    const double fs = 48000.0;
    Signal ir = impulseResponse("linearPhaseEQ", fs, {{"band10Db", -12}}, 2 * kLatency + 1);
    // The half-band's transition runs from about fs/4 to 0.33 fs.
    for (double f : {17000.0, 19000.0, 21000.0}) EXPECT_NEAR(responseDb(ir, f, fs), -12.0, 0.3) << f;
    // No frequency is probed inside the transition, which spans about 12 to 15.8 kHz at this rate.
    for (double f : {100.0, 1000.0, 3000.0, 4000.0}) EXPECT_NEAR(responseDb(ir, f, fs), 0.0, 0.1) << f;
}

TEST(LinearPhaseEQ, NameRules) {
    const Signal five = impulseResponse("linearPhaseEQ", 48000.0, {{"band5Db", 12}}, kLatency + 600);
    EXPECT_EQ(impulseResponse("linearPhaseEQ", 48000.0, {{"band05Db", 12}}, kLatency + 600), five);
    // A gain of 30 dB is limited to 12, hence the same render.
    EXPECT_EQ(impulseResponse("linearPhaseEQ", 48000.0, {{"band5Db", 30}}, kLatency + 600), five);
    const Signal flat = impulseResponse("linearPhaseEQ", 48000.0, {}, kLatency + 600);
    for (const char* ignored : {"band0Db", "band11Db", "band5db", "band5Dbx", "band5Db "})
        EXPECT_EQ(impulseResponse("linearPhaseEQ", 48000.0, {{ignored, 6}}, kLatency + 600), flat) << ignored;
    // The trim of -40 is held at -24 dB, so the impulse arrives at a height of about 0.063.
    Signal trimmed = impulseResponse("linearPhaseEQ", 48000.0, {{"trim", -40}}, kLatency + 1);
    EXPECT_NEAR(trimmed[kLatency], std::pow(10.0, -24.0 / 20.0), 1e-6);
}

}  // namespace
