// What a listener hears from the saturation ops: harmonic balance by level
// (odd curves make no even harmonics, asymmetric ones a second harmonic that
// rises with level), aliasing held down by the antiderivative forms, exact
// silence where an operating point is subtracted, quantiser noise floors, the
// mended supply-sag, transformer and below-Nyquist behaviours, and a
// stability sweep of every op at its parameter extremes.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/saturation/resonanceFold.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;

// The harmonic tests depend on this rate and kCycle together: 48000 / 48 = 1000 Hz, so changing
// one alone would leave the measuring windows no longer a whole number of cycles.
constexpr double kFs = 48000.0;
constexpr int kCycle = 48;  // samples of one 1 kHz cycle at 48 kHz

// Each call prepares a new op, so no filter, envelope or supply state carries over from one
// measurement to the next.
std::vector<float> renderKey(const std::string& key, const ParamList& params, const std::vector<float>& in,
                             double rate = kFs) {
    return preparedOp(key, rate, params).render(static_cast<int>(in.size()), {in.data()});
}

// Harmonics of a 1 kHz sine of `dbfs`, measured over 100 whole cycles after 20 ms.
std::vector<double> harmonicsAt(const std::string& key, const ParamList& params, double dbfs) {
    // A level of -20 dBFS becomes an amplitude of 0.1, and -6 dBFS one of 0.501. The 120 cycles
    // are 5760 samples, of which the first 960 are left for the op to settle.
    auto in = tstest::sine(kCycle * 120, 1000.0, kFs, std::pow(10.0, dbfs / 20.0));
    auto out = renderKey(key, params, in);
    // The window is 4800 samples, exactly 100 cycles, so each harmonic completes whole cycles in
    // it and none leaks into its neighbours. Leakage would swamp limits as low as -100 dB.
    return tstest::harmonicsDb(out, 1000.0, kFs, kCycle * 20, kCycle * 120);
}

// THD over harmonics 2..10 from harmonic levels in dB re the fundamental.
double distortionDb(const std::vector<double>& h) {
    // Index 1 is the fundamental and index 0 its absolute level, so the sum starts at 2. Powers
    // add: two harmonics at -40 dB give 1e-4 + 1e-4, or -37 dB. The 1e-300 keeps the logarithm
    // finite for an undistorted signal.
    double power = 0.0;
    for (std::size_t k = 2; k < h.size(); ++k) power += std::pow(10.0, h[k] / 10.0);
    return 10.0 * std::log10(power + 1e-300);
}

// The name becomes the test's suffix and the key selects the op. They are separate so that one op
// can appear under different settings, as analogWarmerAsym0 does.
struct ShapeCase {
    const char* name;
    const char* key;
    ParamList params;
};

class OddCurves : public testing::TestWithParam<ShapeCase> {};

// An odd curve, f(-x) = -f(x), turns the second half of a sine's cycle into the mirror of the
// first, which cancels the even harmonics. An offset ahead of the curve breaks that symmetry and
// shows up here as a second harmonic.
TEST_P(OddCurves, KeepEvenHarmonicsBelowMinus100DbAtEveryLevel) {
    const auto& c = GetParam();
    for (double level : {-20.0, -6.0, 0.0}) {
        auto h = harmonicsAt(c.key, c.params, level);
        for (int k = 2; k <= 10; k += 2) EXPECT_LT(h[static_cast<std::size_t>(k)], -100.0) << level << " dBFS H" << k;
        // The distortion is only recorded in the test report; no limit is checked on it.
        RecordProperty("thd" + std::to_string(int(level)), std::to_string(distortionDb(h)));
    }
}

// The diode clipper and the transformer are listed here without an offset and again under
// AsymmetricCurves with asym or bias at 0.5, so both faces of the same op are covered.
INSTANTIATE_TEST_SUITE_P(Saturation, OddCurves,
                         testing::Values(ShapeCase{"saturate", "saturate", {{"drive", 2}}},
                                         ShapeCase{"hardClip", "hardClip", {{"threshold", 0.3}}},
                                         ShapeCase{"chow", "chow", {{"mix", 1}}},
                                         ShapeCase{"aliasShield", "aliasShield", {{"drive", 12}}},
                                         ShapeCase{"diodeClipper", "diodeClipper", {{"drive", 4}}},
                                         ShapeCase{"crossoverDistortion", "crossoverDistortion", {}},
                                         ShapeCase{"wavefolder", "wavefolder", {{"drive", 2}}},
                                         ShapeCase{"pushPullPower", "pushPullPower", {}},
                                         ShapeCase{"transformerSim", "transformerSim", {{"drive", 3}}}),
                         [](const auto& info) { return std::string(info.param.name); });

class AsymmetricCurves : public testing::TestWithParam<ShapeCase> {};

// Each step up in level must raise the second harmonic by more than 1 dB in absolute terms. The
// starting value of -1e9 lets the first level pass that comparison, so only the -100 dB floor
// binds there.
TEST_P(AsymmetricCurves, GrowASecondHarmonicWithLevel) {
    const auto& c = GetParam();
    // Second-harmonic level in dB re full scale at each input level.
    double previous = -1e9;
    for (double level : {-20.0, -6.0, 0.0}) {
        auto h = harmonicsAt(c.key, c.params, level);
        EXPECT_GT(h[2], -100.0) << level << " dBFS";
        // h[2] is relative to the fundamental, so adding the fundamental's own level h[0] refers
        // it to full scale: a fundamental at -20 dB with a second harmonic 40 dB below it gives
        // -60 dB.
        double h2 = h[0] + h[2];
        EXPECT_GT(h2, previous + 1.0) << level << " dBFS";
        previous = h2;
        RecordProperty("h2_" + std::to_string(int(level)), std::to_string(h[2]));
    }
}

INSTANTIATE_TEST_SUITE_P(Saturation, AsymmetricCurves,
                         testing::Values(ShapeCase{"diodeClipper", "diodeClipper", {{"asym", 0.5}}},
                                         ShapeCase{"triodeStage", "triodeStage", {}},
                                         ShapeCase{"triodeStageV2", "triodeStageV2", {}},
                                         ShapeCase{"tubeSim", "tubeSim", {}},
                                         ShapeCase{"transformerSim", "transformerSim", {{"bias", 0.5}, {"drive", 3}}},
                                         ShapeCase{"cathodeBiasShift", "cathodeBiasShift", {{"amount", 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second instantiation of the same suite needs its own prefix, here Stages, because the prefix
// is part of the full test name and must not collide with the Saturation one.
INSTANTIATE_TEST_SUITE_P(Stages, OddCurves,
                         testing::Values(ShapeCase{"neveB104A", "neveB104A", {}},
                                         ShapeCase{"neveBA283OpAmp", "neveBA283OpAmp", {{"gain", 20}}},
                                         ShapeCase{"ne5534Stage", "ne5534Stage", {{"drive", 24}}},
                                         ShapeCase{"analogWarmerAsym0", "analogWarmer", {{"asym", 0}}}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Stages, AsymmetricCurves,
                         testing::Values(ShapeCase{"tg12345AmpD", "tg12345AmpD", {}},
                                         ShapeCase{"germaniumBuffer", "germaniumBuffer", {}},
                                         ShapeCase{"bjtSingleStage", "bjtSingleStage", {}},
                                         ShapeCase{"discreteClassAStage", "discreteClassAStage", {{"drive", 4}}},
                                         ShapeCase{"analogWarmer", "analogWarmer", {{"drive", 0}}},
                                         ShapeCase{"tapeSim", "tapeSim", {{"drive", 2}}},
                                         ShapeCase{"tapeMachine", "tapeMachine", {{"drive", 2}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// For a curve x - c x^3 and a small amplitude A, the third harmonic is about c A^2 / 4 of the
// fundamental. With A = 0.1, -62.6 dB is a ratio of 7.4e-4, which corresponds to c of about 0.296.
TEST(Saturate, ThirdHarmonicAtMinus20DbfsFollowsTheCurve) {
    EXPECT_NEAR(harmonicsAt("saturate", {}, -20.0)[3], -62.6, 0.3);
}

// The Chebyshev identity T_n(cos t) = cos(n t) holds only for an amplitude of 1. A quieter or
// louder sine would bring in other harmonics, so the input here must be exactly full scale.
TEST(ChebyshevWS, EachPolynomialTurnsAFullScaleSineIntoOneHarmonic) {
    const char* weights[] = {"g1", "g2", "g3", "g4", "g5"};
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        // A sine at 1000 / n Hz whose n-th harmonic is the 1 kHz tone T_n makes.
        const int cycle = kCycle * n;
        // For n = 3 this is a 333.3 Hz sine with 144 samples to the cycle, so the window below
        // again spans 100 whole cycles.
        auto in = tstest::sine(cycle * 120, 1000.0 / n, kFs, 1.0);
        // g1 is cleared by name while the other weights stay at their defaults, which must add
        // nothing for the check to hold. For n = 1 the list names g1 twice, and the later entry
        // has to win.
        auto out = renderKey("chebyshevWS", {{"g1", 0.0}, {weights[n - 1], 1.0}}, in);
        auto h = tstest::harmonicsDb(out, 1000.0 / n, kFs, static_cast<std::size_t>(cycle * 20),
                                     static_cast<std::size_t>(cycle * 120));
        for (int k = 1; k <= 5; ++k)
            if (k != n) {
                // The levels are relative to the fundamental, which should itself be nearly absent
                // when n is above 1. Subtracting h[n] cancels that reference and compares harmonic
                // k with the wanted one directly.
                EXPECT_LT(h[static_cast<std::size_t>(k)] - h[static_cast<std::size_t>(n)], -80.0) << "H" << k;
            }
    }
}

TEST(Bitcrush, ErrorSitsAtTheQuantiserNoiseFloor) {
    const int n = 1 << 14;
    // 1021 shares no factor with the 16384 samples, so the sine never repeats a phase within the
    // run. A repeating phase would gather the rounding error into a few harmonics instead of
    // spreading it like noise.
    auto in = tstest::sine(n, 1021.0 * kFs / n, kFs, 1.0);  // 1021 cycles: a prime count
    for (int bits = 8; bits <= 16; ++bits) {
        auto out = renderKey("bitcrush", {{"bits", double(bits)}}, in);
        tstest::Signal error(in.size());
        // A plain sample-by-sample difference counts any delay or gain change as error too, so the
        // op must have neither for the ratio to reach the expected value.
        for (std::size_t i = 0; i < in.size(); ++i) error[i] = out[i] - in[i];
        double snr = tstest::rmsDb(in) - tstest::rmsDb(error);
        // This is the textbook ratio for a full-scale sine through a uniform quantiser: 49.9 dB at
        // 8 bits and 98.1 dB at 16.
        EXPECT_NEAR(snr, 6.02 * bits + 1.76, 0.5) << bits << " bits";
    }
}

// Alias-to-harmonic energy of a 3 kHz sine (257 cycles in 4096 samples) through an op.
double aliasDb(const std::string& key, const ParamList& params) {
    // Whole cycles put harmonic k on bin 257 k. Those past bin 2048 fold back between the true
    // harmonics: the eighth, at 2056, lands on 2040, while the seventh sits at 1799. That is how
    // aliases can be told from harmonics.
    const int n = 4096;
    auto in = tstest::sine(2 * n, 257.0 * kFs / n, kFs, 1.0);
    auto out = renderKey(key, params, in);
    // Only the second 4096 samples are analysed; the first half lets the op's start-up transient
    // pass.
    return tstest::aliasToHarmonicDb(tstest::Signal(out.begin() + n, out.end()), 257);
}

TEST(Antialiasing, AntiderivativeFormsCutAliasesByAtLeast5Db) {
    double plainClip = aliasDb("hardClip", {{"drive", 4}});
    double adaaClip = aliasDb("hardClip", {{"drive", 4}, {"adaa", 1}});
    // In energy, 5 dB less means under about a third of the aliasing.
    EXPECT_LT(adaaClip, plainClip - 5.0) << plainClip << " -> " << adaaClip;
    // The plain tanh at the same drive, as "aliasShield" without its antiderivative.
    const int n = 4096;
    auto in = tstest::sine(2 * n, 257.0 * kFs / n, kFs, 1.0);
    tstest::Signal plainTanh(in.size());
    // The factor is 12 dB as a gain, 10^(12/20), to match the drive of 12 given to aliasShield
    // below. If one changes, the other must too, or the comparison is between different amounts of
    // distortion.
    for (std::size_t i = 0; i < in.size(); ++i) plainTanh[i] = static_cast<float>(std::tanh(in[i] * 3.981071705534972));
    double plainShield = tstest::aliasToHarmonicDb(tstest::Signal(plainTanh.begin() + n, plainTanh.end()), 257);
    double shield = aliasDb("aliasShield", {{"drive", 12}});
    EXPECT_LT(shield, plainShield - 5.0) << plainShield << " -> " << shield;
    RecordProperty("hardClip", std::to_string(plainClip) + " -> " + std::to_string(adaaClip));
    RecordProperty("aliasShield", std::to_string(plainShield) + " -> " + std::to_string(shield));
}

TEST(OperatingPoint, SilenceGivesExactSilenceWhereTheOperatingPointIsSubtracted) {
    std::vector<float> silence(4800, 0.0f);
    // The comparison is with exact zero, so the value subtracted must equal the curve's output at
    // rest to the last bit; a rounded constant would fail.
    for (const char* key : {"triodeStageV2", "tubeSim", "pushPullPower", "transformerSim"})
        EXPECT_EQ(tstest::peakAbs(renderKey(key, {}, silence)), 0.0) << key;
    // A bias moves the operating point, so the amount subtracted has to follow the parameter.
    EXPECT_EQ(tstest::peakAbs(renderKey("transformerSim", {{"bias", 0.5}}, silence)), 0.0);
    // This op is allowed a residue of up to 1e-12, which is -240 dB, where the others must be
    // exactly zero.
    EXPECT_LE(tstest::peakAbs(renderKey("triodeStage", {}, silence)), 1e-12);
}

TEST(ResonanceFold, DcBlockerLeavesNoMeanAndHardDriveStaysFinite) {
    auto in = tstest::sine(kCycle * 1000, 1000.0, kFs, 1.0);
    auto out = renderKey("resonanceFold", {}, in);
    double mean = 0.0;
    // The first 500 cycles, half a second, are skipped while the blocker settles. The rest is a
    // whole number of cycles, so the sine itself averages to zero and only an offset remains.
    for (std::size_t i = kCycle * 500; i < out.size(); ++i) mean += out[i];
    EXPECT_LT(std::fabs(mean / (out.size() - kCycle * 500)), 1e-4);

    // An amplitude of 100 is 40 dB over full scale. Together with feedback near 1 and a high Q it
    // drives the loop towards runaway, and the limit below is ten times the input peak.
    auto loud = tstest::sine(48000, 110.0, kFs, 100.0);
    auto hot = renderKey("resonanceFold", {{"feedback", 0.99}, {"foldDrive", 8}, {"Q", 10}}, loud);
    EXPECT_TRUE(tstest::allFinite(hot));
    EXPECT_LT(tstest::peakAbs(hot), 1e3);
}

// ----------------------------------------------------------- mended behaviours

TEST(SupplySag, FastChargingSettingsSettleSmoothlyAtTheLoadedVoltage) {
    // RD 1 kohm with 10 nF at 48 kHz: RD C2 fs = 0.48, where an Euler step
    // overshoots and the gain jumps by 0.5 from sample to sample.
    std::vector<float> in(4800, 0.5f);
    // An Euler step would multiply the distance to the settled voltage by 1 - 1 / 0.48 = -1.08,
    // flipping its sign each sample without shrinking it. Both cases expect the same gain, 0.722,
    // from differently written formulas; the first relies on a default drawScale of 0.5.
    struct Case {
        const char* key;
        ParamList params;
        double settledGain;
    };
    // V = UN - RD |x| drawScale = 450 - 1000 * 0.5 * 0.5 = 200 V.
    for (const Case& c : {Case{"psuRectifierSag", {{"RD", 1000}, {"C2", 1e-8}}, 0.5 + 0.5 * 200.0 / 450.0},
                          Case{"tubeRectifierSag", {{"RD", 1000}, {"C2", 1e-8}, {"drawScale", 0.5}}, 1.0 - 0.5 * (1.0 - 200.0 / 450.0)}}) {
        SCOPED_TRACE(c.key);
        auto out = renderKey(c.key, c.params, in);
        // Sample 8 is 167 microseconds in, about 17 time constants of 10 microseconds, so charging
        // is over. Comparing neighbours catches an alternating gain that an average would hide.
        for (std::size_t i = 8; i < out.size(); ++i) ASSERT_NEAR(out[i], out[i - 1], 1e-6) << i;
        EXPECT_NEAR(out.back(), 0.5 * c.settledGain, 1e-6);
    }
}

TEST(TransformerSim, SmallSignalGainIsUnityDownToVeryQuietInput) {
    // In float the Langevin curve gated 1e-4 .. 2e-4 to zero and bent 5e-4 by 46 %.
    for (double level : {1e-6, 1e-5, 1e-4, 1.5e-4, 2e-4, 5e-4, 1e-3, 1e-2, 0.1}) {
        std::vector<float> in(8, static_cast<float>(level));
        // Dividing by the same float the op received keeps the rounding of the level itself out of
        // the gain.
        double gain = renderKey("transformerSim", {}, in).back() / static_cast<float>(level);
        // Quiet levels get 1 %. At 0.1 the tolerance widens to 0.01 + 0.01 = 0.02, since the
        // curve's own bending grows with the square of the level.
        EXPECT_NEAR(gain, 1.0, level < 0.05 ? 0.01 : 0.01 + level * level) << level;
    }
}

TEST(BelowNyquist, FilterCutoffsPastHalfThe32kHzRateStayStable) {
    const double fs = 32000.0;
    auto loud = tstest::noise(32000, 1.0f, 11);
    struct Case {
        const char* key;
        ParamList params;
    };
    // At 32 kHz the Nyquist limit is 16 kHz, so a tone of 20000 and a bandwidth of 30000 both ask
    // for a cutoff the rate cannot represent.
    for (const Case& c : {Case{"timeFold", {{"tone", 20000}}}, Case{"samplerNonlinearity", {}},
                          Case{"samplerNonlinearity", {{"bandwidth", 30000}}},
                          Case{"thermalDistortion", {{"drift", 0.01}}}}) {
        SCOPED_TRACE(c.key);
        auto out = renderKey(c.key, c.params, loud, fs);
        ASSERT_TRUE(tstest::allFinite(out));
        EXPECT_LT(tstest::peakAbs(out), 10.0);
        // A decaying tail after the input stops, not a ringing pole at Nyquist.
        auto op = preparedOp(c.key, fs, c.params);
        // This output is dropped; the call only loads the op's state with a second of loud noise
        // before the silence.
        op.render(32000, {loud.data()});
        std::vector<float> silence(3200, 0.0f);
        // The peak is taken from 50 ms into the silence. A mode starting at 1 passes only if its
        // pole radius is below about 0.9957, since 0.9957^1600 is about 1e-3.
        EXPECT_LT(tstest::peakAbs(op.render(3200, {silence.data()}), 1600), 1e-3);
    }
}

// -------------------------------------------------------------- stability

std::vector<float> stimulus(int kind, int n, double rate) {
    // Kinds 0 to 5 are silence, a held level, sparse impulses, full-scale noise, and a sine and
    // noise 40 dB over full scale. The default branch serves kind 5, so a new kind needs its own
    // case and a longer loop in the sweep.
    switch (kind) {
        case 0: return std::vector<float>(static_cast<std::size_t>(n), 0.0f);
        case 1: return std::vector<float>(static_cast<std::size_t>(n), 0.7f);
        case 2: {
            std::vector<float> s(static_cast<std::size_t>(n), 0.0f);
            for (int i = 0; i < n; i += 500) s[static_cast<std::size_t>(i)] = 1.0f;
            return s;
        }
        case 3: return tstest::noise(n, 1.0f, 5);
        case 4: return tstest::sine(n, 997.0, rate, 100.0);
        default: return tstest::noise(n, 100.0f, 9);
    }
}

// The catalog's parameters at the low and high end of any range they could have.
ParamList extremes(const tstest::CatalogEntry& e, double value) {
    ParamList p;
    for (const auto& name : e.params) {
        // Parameters the catalog lists as nonFinitePassThrough stay at 0 in every pass; only the
        // others are pushed to the given value.
        bool passThrough = std::find(e.nonFinitePassThrough.begin(), e.nonFinitePassThrough.end(), name) !=
                           e.nonFinitePassThrough.end();
        // The name is a reference into the catalog entry, so the pointer stays valid as long as
        // the entry does. Looping over copies would leave it dangling.
        p.push_back({name.c_str(), passThrough ? 0.0 : value});
    }
    return p;
}

class SaturationStability : public testing::TestWithParam<std::string> {};

TEST_P(SaturationStability, EveryParameterAtItsRangeEndsStaysFiniteAndBounded) {
    // Every key in the lists below must have a catalog entry, because the lookup's result is
    // dereferenced directly.
    const auto& entry = *tstest::findCatalogEntry(GetParam());
    const int n = 2400;
    // Four rates, three parameter values and six signals make 72 freshly prepared ops per key, so
    // a long warm-up in an op's set-up is paid 72 times.
    for (double rate : {32000.0, 44100.0, 48000.0, 96000.0})
        for (double value : {-1e9, 1e9, 0.0})
            for (int kind = 0; kind < 6; ++kind) {
                SCOPED_TRACE(testing::Message() << "rate " << rate << " params " << value << " signal " << kind);
                auto in = stimulus(kind, n, rate);
                // Values of 1e9 either way reach the range ends only because they are expected to
                // be limited on the way in; 0 adds a point that may lie inside the range.
                auto op = preparedOp(GetParam(), rate, extremes(entry, value));
                for (const auto& out : op.renderAll(n, {in.data()})) {
                    ASSERT_TRUE(tstest::allFinite(out));
                    // The limit of 1e12 only catches exponential growth, since inputs of 100 with
                    // extreme gains may legitimately be very loud. circuitChaos is instead held to
                    // full scale, with 1e-6 for rounding.
                    ASSERT_LT(tstest::peakAbs(out), GetParam() == "circuitChaos" ? 1.0 + 1e-6 : 1e12);
                }
            }
}

// The keys double as test names, so they must be unique within a list and made of letters, digits
// and underscores.
std::vector<std::string> saturationKeys() {
    return {"saturate", "hardClip", "chow", "chebyshevWS", "diodeClipper", "aliasShield", "crossoverDistortion",
            "chamberlinZeroCross", "wavefolder", "saturatingWavefolder", "timeFold", "resonanceFold", "bitcrush",
            "aliasingDecimator", "companding8bit", "fpDacRipple", "samplerCharacter", "samplerNonlinearity",
            "triodeStage", "tubeSim", "pushPullPower", "triodeStageV2", "cathodeBiasShift", "phaseInverter",
            "psuRectifierSag", "tubeRectifierSag", "transformerSim", "xformerSat", "circuitChaos",
            "componentTolerance", "thermalDistortion"};
}

INSTANTIATE_TEST_SUITE_P(Saturation, SaturationStability, testing::ValuesIn(saturationKeys()),
                         [](const auto& info) { return info.param; });

std::vector<std::string> stageKeys() {
    return {"neveB104A", "neveBA283OpAmp", "tg12345AmpD", "tg12345MicAmp", "bjtSingleStage",
            "discreteClassAStage", "fetStage", "ne5534Stage", "germaniumBuffer", "analogOverdriveCore",
            "analogWarmer", "analogWarmerOpAmp", "adaptiveSaturator", "exciter", "fuzzFace", "bigMuffFuzz",
            "germaniumInstability", "tapeSim", "wowFlutter", "magneticDropout", "hiss", "guitarCabinet", "drumBus",
            "tapeMachine", "tapeAir9"};  // tapeHysteresis: its own sweep (each instance warms up 200 ms)
}

INSTANTIATE_TEST_SUITE_P(Stages, SaturationStability, testing::ValuesIn(stageKeys()),
                         [](const auto& info) { return info.param; });

}  // namespace
