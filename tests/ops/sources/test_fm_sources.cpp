// FM sources: the two-operator "fm" against Bessel-function sidebands, the
// chainable "fmOperator", and the 32 routings of "sixOpFmAlgorithmRouter"
// checked against the routing table written out here in its own notation.
// Every phase wraps whole, so ten minutes at many cycles per sample still
// follow the exactly accumulated phase.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ops/sources/sixOpFmAlgorithmRouter.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

// Renders operators by name through OpDriver and compares the samples with closed-form sines, or
// with a second render that must match bit for bit. The routing strings are parsed into Routing
// values, which serve as the reference twice: against the cells of the ALGORITHMS data, and
// against what a listener hears when single operators are switched on. playSix gives each operator
// its own frequency, so a wrong carrier cannot pass for the right one. Each render uses a fresh
// operator instance, so no state passes from one case to the next.
constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ----------------------------------------------------------------------- fm

TEST(Fm, SidebandsHaveTheBesselMagnitudesOfTheIndex) {
    OpDriver fm("fm", kRate);
    // The modulator runs at 2000 * 0.225 = 450 Hz, so the checked sidebands lie from 650 to 3350
    // Hz and none folds back over 0 Hz onto another.
    fm.setParam("carrierFreq", 2000).setParam("modRatio", 0.225).setParam("modIndex", 1);
    const Signal out = fm.render(48000, {}, 512);  // one second: every component whole cycles
    for (int n = -3; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // A sine of amplitude A sums to A * N / 2 over N samples of whole cycles, hence the factor
        // 2 / 48000.
        const double measured = 2.0 * tstest::magnitudeAt(out, 2000.0 + 450.0 * n, kRate, 0, 48000) / 48000.0;
        // Lower sidebands of odd order have a negative sign, which a magnitude cannot show, so the
        // order and the result are both taken as absolute values.
        const double expected = std::fabs(std::cyl_bessel_j(std::abs(n), 1.0));
        // Comparing in dB makes the tolerance relative: the third sideband, about 0.02, is held as
        // tightly as the carrier at about 0.77.
        EXPECT_NEAR(tstest::toDb(measured), tstest::toDb(expected), 0.05);
    }
}

TEST(Fm, IndexZeroOrRatioZeroIsAPlainSine) {
    OpDriver flat("fm", kRate);
    flat.setParam("carrierFreq", 1000).setParam("modIndex", 0).setParam("amp", 0.5);
    const Signal out = flat.render(1024);
    for (int i = 0; i < 1024; ++i) ASSERT_NEAR(out[i], 0.5 * std::sin(kTwoPi * 1000.0 * i / kRate), 1e-6) << i;
    // A standing modulator at phase 0 adds I sin(0) = 0.
    OpDriver still("fm", kRate);
    still.setParam("carrierFreq", 1000).setParam("modRatio", 0).setParam("modIndex", 5).setParam("amp", 0.5);
    EXPECT_EQ(still.render(1024), out);
    // Screening: a non-finite ratio is 1, a non-finite index 0.
    OpDriver nanIndex("fm", kRate);
    // Exact equality with the index 0 render shows that the NaN neither reaches the phase nor
    // selects some other index.
    nanIndex.setParam("carrierFreq", 1000).setParam("modIndex", kNaN).setParam("amp", 0.5);
    EXPECT_EQ(nanIndex.render(1024), out);
}

// Ten minutes of output in blocks, the last block kept.
Signal lastBlockAfterTenMinutes(OpDriver& op, const std::vector<const float*>& in = {}) {
    constexpr int kBlock = 4800;
    // 600 s * 48000 / 4800 gives 6000 calls. Each one overwrites the same buffer while the
    // operator keeps its phase, so only the final 4800 samples remain.
    const int blocks = int(600 * kRate / kBlock);
    std::vector<float> out(kBlock);
    std::vector<const float*> inputs = in;
    // Pads the list to the operator's input count with null pointers, which stand for unconnected
    // inputs.
    inputs.resize(std::size_t(op.inputCount()), nullptr);
    for (int b = 0; b < blocks; ++b) op.call(inputs, {out.data()}, kBlock);
    return out;
}

// sin of n steps of w, the phase reduced once, in long double.
double exactSine(long long n, double w) {
    // Multiplying by n rounds once, where adding w sample by sample would gather an error at every
    // step. That makes this usable as the reference after 28.8 million samples.
    const long double phase = std::fmod(static_cast<long double>(n) * w, static_cast<long double>(kTwoPi));
    return double(std::sin(phase));
}

TEST(FmPhases, TenMinutesAtManyCyclesPerSampleFollowTheExactPhase) {
    // Index of the first sample in the kept block: 28,800,000 - 4800 = 28,795,200.
    const long long start = 600LL * 48000 - 4800;
    {
        SCOPED_TRACE("fmOperator ratio 32 at 20 kHz");
        OpDriver op("fmOperator", kRate);
        op.setParam("freq", 20000).setParam("ratio", 32);
        const Signal last = lastBlockAfterTenMinutes(op);
        // 640 kHz at 48 kHz is 13.33 cycles per sample, so a wrap that took off a single turn
        // would let the phase grow without bound. The sine repeats every 3 samples, and the stride
        // of 7 still visits all three values.
        const double w = kTwoPi * 20000.0 * 32.0 / kRate;
        for (int i = 0; i < 4800; i += 7) ASSERT_NEAR(last[i], exactSine(start + i, w), 1e-4) << i;
    }
    {
        SCOPED_TRACE("fm modRatio 64");
        OpDriver fm("fm", kRate);
        fm.setParam("carrierFreq", 15000).setParam("modRatio", 64).setParam("modIndex", 1);
        const Signal last = lastBlockAfterTenMinutes(fm);
        const double radPerHz = kTwoPi / kRate;
        // The modulator advances 960000 / 48000 = 20 whole cycles per sample, so its sine stays
        // near 0 and any drift of its phase shows up directly in the output.
        const double wc = 15000.0 * radPerHz, wm = 15000.0 * 64.0 * radPerHz;
        for (int i = 0; i < 4800; i += 7) {
            const long double c = std::fmod(static_cast<long double>(start + i) * wc, static_cast<long double>(kTwoPi));
            const double expected = std::sin(double(c) + exactSine(start + i, wm));
            ASSERT_NEAR(last[i], expected, 1e-4) << i;
        }
    }
    {
        SCOPED_TRACE("sixOpFmAlgorithmRouter ratio 31 at 8 kHz");
        OpDriver six("sixOpFmAlgorithmRouter", kRate);
        // Algorithm 16 has one carrier, operator 1, so the carrier normalisation is 1 and the
        // output can be compared with a bare sine. The phase moves 248000 / 48000 = 5.17 cycles
        // per sample.
        six.setParam("baseFreq", 8000).setParam("op1Ratio", 31).setParam("algorithm", 16);
        const Signal last = lastBlockAfterTenMinutes(six);
        const double w = 8000.0 * (31.0 * kTwoPi / kRate);
        for (int i = 0; i < 4800; i += 7) ASSERT_NEAR(last[i], exactSine(start + i, w), 1e-4) << i;
    }
}

// --------------------------------------------------------------- fmOperator

TEST(FmOperator, WithoutFeedbackItIsItsSineAtLevelAndTrim) {
    struct Case { double level, trim; };
    for (Case c : {Case{1, 0}, Case{0.5, -24}, Case{2, 12}}) {
        SCOPED_TRACE(c.trim);
        OpDriver op("fmOperator", kRate);
        op.setParam("freq", 300).setParam("ratio", 2).setParam("level", c.level).setParam("trim", c.trim);
        op.setParam("ratio", kInf);  // ignored: the ratio stays 2
        const Signal out = op.render(1024);
        // The trim is in dB and multiplies the level: -24 dB at level 0.5 gives about 0.0315, and
        // 12 dB at level 2 about 7.96. The tolerance below scales with this gain.
        const double g = std::pow(10.0, c.trim / 20.0) * c.level;
        for (int i = 0; i < 1024; ++i) ASSERT_NEAR(out[i], g * std::sin(kTwoPi * 600.0 * i / kRate), 1e-5 * g) << i;
    }
    // A connected "levelMod" of 0 silences it; a NaN sample counts as 1.
    OpDriver op("fmOperator", kRate);
    Signal levelMod(64, 0.0f);
    levelMod[5] = std::numeric_limits<float>::quiet_NaN();
    const Signal out = op.render(64, {nullptr, levelMod.data()});
    // Sample 5 must carry the phase of the sixth sample, so the oscillator keeps advancing while
    // the level holds it silent.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], i == 5 ? float(std::sin(kTwoPi * 440.0 * 5 / kRate)) : 0.0f);
}

// ------------------------------------------------------ sixOpFmAlgorithmRouter

// The routing table in its own notation: carriers | target <- sources; ... | source -> target.
const char* const kTable[32] = {
    "1, 3 | 1 <- 2; 3 <- 4; 4 <- 5; 5 <- 6 | 6 -> 6",
    "1, 3 | 1 <- 2; 3 <- 4; 4 <- 5; 5 <- 6 | 2 -> 2",
    "1, 4 | 1 <- 2; 2 <- 3; 4 <- 5; 5 <- 6 | 6 -> 6",
    "1, 4 | 1 <- 2; 2 <- 3; 4 <- 5; 5 <- 6 | 4 -> 6",
    "1, 3, 5 | 1 <- 2; 3 <- 4; 5 <- 6 | 6 -> 6",
    "1, 3, 5 | 1 <- 2; 3 <- 4; 5 <- 6 | 5 -> 6",
    "1, 3 | 1 <- 2; 3 <- 4, 5; 5 <- 6 | 6 -> 6",
    "1, 3 | 1 <- 2; 3 <- 4, 5; 5 <- 6 | 4 -> 4",
    "1, 3 | 1 <- 2; 3 <- 4, 5; 5 <- 6 | 2 -> 2",
    "1, 4 | 1 <- 2; 2 <- 3; 4 <- 5, 6 | 3 -> 3",
    "1, 4 | 1 <- 2; 2 <- 3; 4 <- 5, 6 | 6 -> 6",
    "1, 3 | 1 <- 2; 3 <- 4, 5, 6 | 2 -> 2",
    "1, 3 | 1 <- 2; 3 <- 4, 5, 6 | 6 -> 6",
    "1, 3 | 1 <- 2; 3 <- 4; 4 <- 5, 6 | 6 -> 6",
    "1, 3 | 1 <- 2; 3 <- 4; 4 <- 5, 6 | 2 -> 2",
    "1 | 1 <- 2, 3, 5; 3 <- 4; 5 <- 6 | 6 -> 6",
    "1 | 1 <- 2, 3, 5; 3 <- 4; 5 <- 6 | 2 -> 2",
    "1 | 1 <- 2, 3, 4; 4 <- 5; 5 <- 6 | 3 -> 3",
    "1, 4, 5 | 1 <- 2; 2 <- 3; 4 <- 6; 5 <- 6 | 6 -> 6",
    "1, 2, 4 | 1 <- 3; 2 <- 3; 4 <- 5, 6 | 3 -> 3",
    "1, 2, 4, 5 | 1 <- 3; 2 <- 3; 4 <- 6; 5 <- 6 | 3 -> 3",
    "1, 3, 4, 5 | 1 <- 2; 3 <- 6; 4 <- 6; 5 <- 6 | 6 -> 6",
    "1, 2, 4, 5 | 2 <- 3; 4 <- 6; 5 <- 6 | 6 -> 6",
    "1, 2, 3, 4, 5 | 3 <- 6; 4 <- 6; 5 <- 6 | 6 -> 6",
    "1, 2, 3, 4, 5 | 4 <- 6; 5 <- 6 | 6 -> 6",
    "1, 2, 4 | 2 <- 3; 4 <- 5, 6 | 6 -> 6",
    "1, 2, 4 | 2 <- 3; 4 <- 5, 6 | 3 -> 3",
    "1, 3, 6 | 3 <- 4; 4 <- 5 | 5 -> 5",
    "1, 2, 3, 5 | 3 <- 4; 5 <- 6 | 6 -> 6",
    "1, 2, 3, 6 | 3 <- 4; 4 <- 5 | 5 -> 5",
    "1, 2, 3, 4, 5 | 5 <- 6 | 6 -> 6",
    "1, 2, 3, 4, 5, 6 | none | 6 -> 6",
};

// One parsed table row. Carriers are compared in their listed order, while the modulators are
// sets, so their order within a row does not matter.
struct Routing {
    std::vector<int> carriers;
    std::set<int> modulators[7];  // by target operator 1 .. 6
    int fbSource = 0, fbTarget = 0;
};

// Reads each digit from 1 to 6 as one operator number and skips everything else, so "4 <- 5, 6"
// gives 4, 5, 6 and "none" gives an empty list.
std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    for (char ch : text)
        if (ch >= '1' && ch <= '6') out.push_back(ch - '0');
    return out;
}

// Splits a row at its first and last bar. Row 4, "1, 4 | 1 <- 2; 2 <- 3; 4 <- 5; 5 <- 6 | 4 -> 6",
// gives carriers 1 and 4, modulators 2 for 1, 3 for 2, 5 for 4 and 6 for 5, and feedback from 4 to
// 6. A row needs both bars and two feedback numbers, otherwise at() throws.
Routing parse(const std::string& row) {
    Routing r;
    const auto bar1 = row.find('|'), bar2 = row.rfind('|');
    r.carriers = numbers(row.substr(0, bar1));
    std::stringstream mods(row.substr(bar1 + 1, bar2 - bar1 - 1));
    for (std::string part; std::getline(mods, part, ';');) {
        const auto arrow = part.find("<-");
        // Row 32 has "none" here, which holds no arrow and leaves every modulator set empty.
        if (arrow == std::string::npos) continue;
        const int target = numbers(part.substr(0, arrow)).at(0);
        for (int source : numbers(part.substr(arrow))) r.modulators[target].insert(source);
    }
    const auto fb = numbers(row.substr(bar2));
    r.fbSource = fb.at(0);
    r.fbTarget = fb.at(1);
    return r;
}

TEST(SixOpFm, AlgorithmsDataMatchesTheRoutingTable) {
    namespace six = kelm::ops::sixOpFm_Rt;
    for (int a = 1; a <= 32; ++a) {
        SCOPED_TRACE(a);
        const Routing r = parse(kTable[a - 1]);
        // A row has 45 cells: 0 to 6 list the carriers, 7 to 42 hold six cells of modulators for
        // each target, and 43 and 44 are the feedback source and target. Lists shorter than their
        // space end at a 0.
        const int32_t* row = six::ALGORITHMS[a - 1];
        std::vector<int> carriers;
        for (int k = 0; k < 7 && row[k] != 0; ++k) carriers.push_back(row[k]);
        EXPECT_EQ(carriers, r.carriers);
        for (int p = 1; p <= 6; ++p) {
            std::set<int> mods;
            for (int k = 0; k < 6 && row[7 + 6 * (p - 1) + k] != 0; ++k) mods.insert(row[7 + 6 * (p - 1) + k]);
            EXPECT_EQ(mods, r.modulators[p]) << "operator " << p;
            // Modulators must have higher numbers than their target. Together with the evaluation
            // order 6 to 1 checked below, each is computed before the operator that needs it.
            // Feedback is exempt, as in 4 -> 6.
            for (int q : mods) EXPECT_GT(q, p);
        }
        EXPECT_EQ(row[43], r.fbSource);
        EXPECT_EQ(row[44], r.fbTarget);
    }
    EXPECT_EQ(std::vector<int>(std::begin(six::EVAL_ORDER), std::end(six::EVAL_ORDER)),
              (std::vector<int>{6, 5, 4, 3, 2, 1}));
}

// Plays 512 samples with the given operator levels; levels[0] is unused so that the index equals
// the operator number. The ratios run from 1.5 for operator 1 to 4 for operator 6.
Signal playSix(int algorithm, const double (&levels)[7], double bright = 1.0, const float* brightMod = nullptr) {
    OpDriver six("sixOpFmAlgorithmRouter", kRate);
    six.setParam("algorithm", algorithm).setParam("bright", bright);
    for (int p = 1; p <= 6; ++p) {
        six.setParam(("op" + std::to_string(p) + "Level").c_str(), levels[p]);
        six.setParam(("op" + std::to_string(p) + "Ratio").c_str(), 1.0 + 0.5 * p);
    }
    six.reset();  // the bright glide starts at its target
    return six.render(512, {nullptr, brightMod});
}

TEST(SixOpFm, EachCarrierSoundsAndOnlyItsDirectModulatorsChangeIt) {
    for (int a = 1; a <= 32; ++a) {
        const Routing r = parse(kTable[a - 1]);
        // The gain follows the number of carriers in the algorithm, not how many of them sound: a
        // lone carrier in algorithm 5, which has three, plays at 0.577.
        const double norm = 1.0 / std::sqrt(double(r.carriers.size()));
        for (int c : r.carriers) {
            SCOPED_TRACE(testing::Message() << "algorithm " << a << " carrier " << c);
            double levels[7] = {0, 0, 0, 0, 0, 0, 0};
            levels[c] = 1.0;
            const Signal alone = playSix(a, levels);
            const double hz = 220.0 * (1.0 + 0.5 * c);
            for (int i = 0; i < 512; i += 13) ASSERT_NEAR(alone[i], norm * std::sin(kTwoPi * hz * i / kRate), 1e-5);
            for (int q = 1; q <= 6; ++q) {
                // Another carrier would add its own sine and change the output without modulating
                // anything, so it tells nothing here.
                if (q == c || std::count(r.carriers.begin(), r.carriers.end(), q)) continue;
                double withQ[7] = {0, 0, 0, 0, 0, 0, 0};
                withQ[c] = 1.0;
                withQ[q] = 1.0;
                // With only c and q raised, an indirect modulator must have no effect. In
                // algorithm 1, operator 4 changes carrier 3, but operator 5 reaches it only
                // through the silent operator 4.
                EXPECT_EQ(playSix(a, withQ) != alone, r.modulators[c].count(q) == 1) << "operator " << q;
            }
        }
    }
}

TEST(SixOpFm, BrightZeroLeavesOnlyTheCarriers) {
    const Signal minus5(512, -5.0f);
    for (int a : {1, 4, 16, 22, 28, 32}) {
        SCOPED_TRACE(a);
        const Routing r = parse(kTable[a - 1]);
        const double all[7] = {0, 1, 1, 1, 1, 1, 1};
        double carriersOnly[7] = {0, 0, 0, 0, 0, 0, 0};
        for (int c : r.carriers) carriersOnly[c] = 1.0;
        const Signal expected = playSix(a, carriersOnly);
        EXPECT_EQ(playSix(a, all, 0.0), expected);
        // A strongly negative brightness input must act as 0 rather than as inverted modulation,
        // and from the first sample, since the match is exact.
        EXPECT_EQ(playSix(a, all, 1.0, minus5.data()), expected);
    }
}

TEST(SixOpFm, DefaultsPlayA220HzSineAtOneOverRootTwo) {
    OpDriver six("sixOpFmAlgorithmRouter", kRate);
    const Signal out = six.render(2048);
    // The factor is the normalisation for two carriers, although a single 220 Hz sine is heard.
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(out[i], std::sin(kTwoPi * 220.0 * i / kRate) / std::sqrt(2.0), 1e-6) << i;
}

TEST(SixOpFm, AlgorithmFeedbackAndNonFiniteValuesAreScreened) {
    // Starts from audible, distinct settings and applies the given parameters last, so they
    // override the shared ones.
    auto play = [](std::vector<std::pair<const char*, double>> params) {
        OpDriver six("sixOpFmAlgorithmRouter", kRate);
        for (int p = 1; p <= 6; ++p) {
            six.setParam(("op" + std::to_string(p) + "Level").c_str(), 0.7);
            six.setParam(("op" + std::to_string(p) + "Ratio").c_str(), p);
        }
        // A nonzero setting lets the NaN case below tell a kept value from one reset to 0.
        six.setParam("feedback", 3);
        for (auto [name, value] : params) six.setParam(name, value);
        return six.render(1024);
    };
    struct Case { const char* name; double value, same; };
    // Each case names a value and the one it must sound like. Finite values are limited to their
    // range, as 40 to 32, and 2.5 rounds up to 3; NaN and infinity leave the earlier setting, as
    // op3Level stays 0.7.
    for (Case c : {Case{"algorithm", 0, 1}, Case{"algorithm", 2.5, 3}, Case{"algorithm", 40, 32},
                   Case{"algorithm", kNaN, 1}, Case{"algorithm", -kInf, 1}, Case{"feedback", 9, 7},
                   Case{"feedback", kNaN, 3}, Case{"baseFreq", 0, 1}, Case{"baseFreq", 10000, 8000},
                   Case{"baseFreq", kNaN, 220}, Case{"output", kNaN, 0}, Case{"op3Level", kInf, 0.7},
                   Case{"op2Ratio", kNaN, 2}, Case{"op4Detune", 30, 7}}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
        EXPECT_EQ(play({{c.name, c.value}}), play({{c.name, c.same}}));
    }
    // Only the exact names reach an operator.
    EXPECT_EQ(play({{"op02Level", 0.0}, {"op 2Level", 0.0}, {"op7Level", 0.0}}), play({}));
    // Operator 2 is not heard in algorithm 28.
    EXPECT_EQ(play({{"algorithm", 28}, {"op2Level", 0.0}}), play({{"algorithm", 28}}));
}

}  // namespace
