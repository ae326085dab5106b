// The plate, Schroeder and FDN reverbs: their delay lengths, what an impulse
// sounds like through them (first arrivals, decay, stereo image), long runs
// under noise and, for the plate, ten minutes of modulation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/spatial/fdnCore.h"
#include "ops/spatial/plate.h"
#include "ops/spatial/schroederChain.h"
#include "support/host_rates.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using kelm::ops::FdnCoreOp_Rt;
using kelm::ops::PlateOp_Rt;
using kelm::ops::SchroederChainOp_Rt;
using tstest::correlation;
using tstest::energy;
using tstest::impulse;
using tstest::OpDriver;
using tstest::Signal;

// Expected sample counts below are for this rate unless a row names another; 1 ms is 48 samples.
constexpr double kRate = 48000.0;

// The op's two channels after a click of the given levels on each side.
std::vector<Signal> clickResponse(OpDriver& op, int frames, float left = 1.0f, float right = 1.0f) {
    Signal l = impulse(frames, 0, left), r = impulse(frames, 0, right);
    return op.renderAll(frames, {l.data(), r.data()}, 512);
}

// Compares with exact zero, so even the faintest sample counts as an arrival. Silence returns -1,
// which a caller must rule out before using the result as an index.
int firstNonZero(const std::vector<float>& x) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f) return static_cast<int>(i);
    return -1;
}

// Takes energies, not amplitudes, hence the factor 10: a ratio of 10000 is 40 dB. A value of zero
// under a positive reference gives infinity, which passes a "greater than" check.
double dbBelow(double reference, double value) { return 10.0 * std::log10(reference / value); }

// Time in seconds for the backward-integrated energy (Schroeder's decay curve)
// to fall from -5 dB to -25 dB, extrapolated to 60 dB (T20).
double t60FromT20(const std::vector<float>& x, int begin, double sampleRate) {
    // remaining[i] is the energy from sample i to the end. The extra last element stays zero, so
    // the sum can start at the final sample without a special case.
    std::vector<double> remaining(x.size() + 1, 0.0);
    // The test compares before it decrements, so the body runs from size - 1 down to begin and the
    // unsigned index is never used below zero.
    for (std::size_t i = x.size(); i-- > static_cast<std::size_t>(begin);)
        remaining[i] = remaining[i + 1] + static_cast<double>(x[i]) * x[i];
    const double total = remaining[static_cast<std::size_t>(begin)];
    int at5 = -1;
    int at25 = -1;
    // The remaining energy can only fall with i, so the first index at or under each threshold is
    // the crossing. For a silent signal the ratio is NaN, neither threshold is met and the result
    // is 0.
    for (std::size_t i = static_cast<std::size_t>(begin); i < x.size(); ++i) {
        double db = 10.0 * std::log10(remaining[i] / total);
        if (at5 < 0 && db <= -5.0) at5 = static_cast<int>(i);
        if (at25 < 0 && db <= -25.0) at25 = static_cast<int>(i);
    }
    // The 20 dB between the two crossings is a third of 60 dB. Crossings 16000 samples apart at 48
    // kHz give 3 x 16000 / 48000 = 1 s.
    return 3.0 * (at25 - at5) / sampleRate;
}

// ------------------------------------------------------------------- numbers

TEST(Plate, LengthsAndTapsAt48kHzAreTheDesignLengthsScaled) {
    PlateOp_Rt plate(kRate);
    struct Row {
        PlateOp_Rt::Line line;
        int lengthSamples;
        int bufferSize;
    };
    // Each buffer is the smallest power of two that holds one and a half times the length, the
    // largest size allowed. The second diffuser shows why: 173 would fit in 256, but 1.5 x 173 =
    // 259.5 needs 512.
    const Row rows[] = {
        {PlateOp_Rt::kDiffuser1, 229, 512},          {PlateOp_Rt::kDiffuser2, 173, 512},
        {PlateOp_Rt::kDiffuser3, 611, 1024},         {PlateOp_Rt::kDiffuser4, 447, 1024},
        {PlateOp_Rt::kLeftModAllpass, 1084, 2048},   {PlateOp_Rt::kLeftDelay1, 7182, 16384},
        {PlateOp_Rt::kLeftDecayAllpass, 2903, 8192}, {PlateOp_Rt::kLeftDelay2, 6000, 16384},
        {PlateOp_Rt::kRightModAllpass, 1464, 4096},  {PlateOp_Rt::kRightDelay1, 6801, 16384},
        {PlateOp_Rt::kRightDecayAllpass, 4284, 8192}, {PlateOp_Rt::kRightDelay2, 5101, 8192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(plate.lineLengthSamples(row.line), row.lengthSamples);
        EXPECT_EQ(plate.lineBufferSize(row.line), row.bufferSize);
    }
    const int leftTaps[] = {429, 4797, 3085, 3219, 3210, 302, 1719};
    // The loop bound comes from the op, so leftTaps needs at least kTapsPerChannel entries.
    for (int t = 0; t < PlateOp_Rt::kTapsPerChannel; ++t) EXPECT_EQ(plate.tapLengthsSamples()[t], leftTaps[t]);
}

TEST(Plate, LinesFitTheirBuffersFrom22kHzUpAtTheLargestSizeAndDepth) {
    for (double rate : tstest::kHostRates) {
        SCOPED_TRACE(rate);
        PlateOp_Rt plate(rate);
        plate.setParam("size", 3.0);  // held at 1.5
        plate.setParam("modDepth", 32.0);
        for (int k = 0; k < PlateOp_Rt::kLineCount; ++k) {
            auto line = static_cast<PlateOp_Rt::Line>(k);
            bool modulated = line == PlateOp_Rt::kLeftModAllpass || line == PlateOp_Rt::kRightModAllpass;
            // The two modulated lines are read at a moving distance, so they need the depth of 32
            // samples and one more on top of their length. The other lines need only their own
            // length.
            EXPECT_LT(plate.lineLengthSamples(line) + (modulated ? 32 + 1 : 0), plate.lineBufferSize(line));
        }
    }
}

TEST(Plate, DecayDiffusionAndClampsFollowTheParameters) {
    struct Row {
        const char* name;
        double value;
        float diffusion;
        int leftDelay1;
    };
    // The diffusion is decay + 0.15 held between 0.25 and 0.5: decay 0.2 gives 0.35, while 0.1
    // would give 0.25 and 0.0 is lifted to it. Size is held between 0.5 and 1.5, so 9.0 gives 1.5
    // x 7182 = 10773. The value 1e39 is beyond the float range and, like NaN, gives the length of
    // size 1, not that of the upper limit.
    const Row rows[] = {
        {"decay", 0.0, 0.25f, 7182},  {"decay", 0.1, 0.25f, 7182},  {"decay", 0.2, 0.35f, 7182},
        {"decay", 0.35, 0.5f, 7182},  {"decay", 2.0, 0.5f, 7182},   {"decay", 1e39, 0.5f, 7182},
        {"size", 0.5, 0.5f, 3591},    {"size", 1.5, 0.5f, 10773},   {"size", 9.0, 0.5f, 10773},
        {"size", 0.0, 0.5f, 3591},    {"size", 1e39, 0.5f, 7182},   {"size", std::nan(""), 0.5f, 7182},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.value));
        // A new plate for each row, so no parameter carries over from the row before.
        PlateOp_Rt plate(kRate);
        plate.setParam(row.name, row.value);
        EXPECT_FLOAT_EQ(plate.decayDiffusion(), row.diffusion);
        EXPECT_EQ(plate.lineLengthSamples(PlateOp_Rt::kLeftDelay1), row.leftDelay1);
    }
}

TEST(Plate, PredelayShiftsTheWholeResponse) {
    // Without modulation the tank is time-invariant, so a pre-delay of P samples
    // moves the impulse response by exactly P. The first arrivals come through
    // the shortest taps into the lines the input reaches at once (429 and 569).
    OpDriver reference("plate", kRate, 2);
    reference.setParam("modDepth", 0.0);
    const int frames = 12000;
    auto ref = clickResponse(reference, frames);
    // A tap of 429 samples is first heard at index 428, one less than its length; the right side's
    // 569 likewise gives 568.
    EXPECT_EQ(firstNonZero(ref[0]), 428);
    EXPECT_EQ(firstNonZero(ref[1]), 568);

    struct Row {
        double predelayMs;
        int shiftSamples;
    };
    // 10 ms is 480 samples. The pre-delay is held between 0 and 200 ms, so 500 ms gives 9600
    // samples as well, and -3 ms gives none.
    for (Row row : {Row{0.0, 0}, Row{10.0, 480}, Row{200.0, 9600}, Row{500.0, 9600}, Row{-3.0, 0}}) {
        SCOPED_TRACE(row.predelayMs);
        PlateOp_Rt direct(kRate);
        direct.setParam("predelayMs", row.predelayMs);
        EXPECT_EQ(direct.predelaySamples(), row.shiftSamples);

        OpDriver plate("plate", kRate, 2);
        plate.setParam("modDepth", 0.0);
        plate.setParam("predelayMs", row.predelayMs);
        auto out = clickResponse(plate, frames);
        for (int i = 0; i < row.shiftSamples; ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
        // Even at the longest shift, 12000 - 9600 = 2400 samples are compared, well past both
        // first arrivals. ASSERT stops at the first mismatch, so a wrong shift does not print
        // thousands of failures.
        for (int i = row.shiftSamples; i < frames; ++i) {
            ASSERT_EQ(out[0][i], ref[0][i - row.shiftSamples]) << i;
            ASSERT_EQ(out[1][i], ref[1][i - row.shiftSamples]) << i;
        }
    }
}

TEST(SchroederChain, CombAndAllpassLengthsFollowSizeSpreadAndRate) {
    struct Row {
        double rate;
        const char* name;
        double value;
        int combsLeft[4];
        int spreadRight;  // right comb = left comb + spreadRight
        int allpassLeft[2];
        int allpassSpread;
    };
    // Lengths are scaled first and rounded afterwards: size 2 gives 2851, not 2 x 1426 = 2852.
    // Spread is cut to whole samples (12.9 gives 12) and held at 40, and it scales with neither
    // size nor rate. The all-passes take the same spread but no more than 7, so 5 stays 5 and 12
    // becomes 7.
    const Row rows[] = {
        {48000.0, "", 0.0, {1426, 1781, 1973, 2098}, 23, {240, 82}, 7},
        {48000.0, "spread", 12.9, {1426, 1781, 1973, 2098}, 12, {240, 82}, 7},
        {48000.0, "spread", 5.0, {1426, 1781, 1973, 2098}, 5, {240, 82}, 5},
        {48000.0, "spread", 99.0, {1426, 1781, 1973, 2098}, 40, {240, 82}, 7},
        {48000.0, "size", 2.0, {2851, 3562, 3946, 4195}, 23, {480, 163}, 7},
        {44100.0, "", 0.0, {1310, 1636, 1813, 1927}, 23, {221, 75}, 7},
        {96000.0, "size", 0.3, {855, 1068, 1184, 1259}, 23, {144, 49}, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " " + row.name + " " + std::to_string(row.value));
        SchroederChainOp_Rt op(row.rate);
        // An empty name marks a row that tests the defaults.
        if (row.name[0] != '\0') op.setParam(row.name, row.value);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(op.comb(0, k).delaySamples, row.combsLeft[k]);
            EXPECT_EQ(op.comb(1, k).delaySamples, row.combsLeft[k] + row.spreadRight);
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(op.allpass(0, k).delaySamples, row.allpassLeft[k]);
            EXPECT_EQ(op.allpass(1, k).delaySamples, row.allpassLeft[k] + row.allpassSpread);
        }
    }
}

TEST(SchroederChain, CombGainsLose60DbInRt60) {
    SchroederChainOp_Rt op(kRate);
    // 0.902506 is a loss of about 0.89 dB for each pass of 29.7 ms, the shortest comb's delay.
    // That makes 60 dB in about 67 passes, or 2 s.
    const float defaults[] = {0.902506f, 0.879731f, 0.867661f, 0.859904f};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(op.comb(0, k).feedback, defaults[k], 1e-6);
    op.setParam("size", 2.0);
    op.setParam("rt60", 0.01);  // held at 0.1
    // At size 2 the comb is 59.4 ms long, so with 0.1 s it must lose 60 x 0.0594 / 0.1 = 35.6 dB a
    // pass, a gain of 0.0165.
    EXPECT_NEAR(op.comb(0, 0).feedback, 0.0165, 0.0002);
    // A longer comb makes fewer passes in the same time, so it has to lose more on each one.
    for (int k = 1; k < 4; ++k) EXPECT_LT(op.comb(0, k).feedback, op.comb(0, k - 1).feedback);
}

TEST(SchroederChain, FirstEchoArrivesAfterTheShortestCombOnEachSide) {
    // The all-passes pass 0.7 of their input at once, so the first echo is the
    // shortest comb's, 0.25 x 0.7 x 0.7 x the mono sum.
    struct Row {
        double rate;
        int left;
        int right;
    };
    for (Row row : {Row{44100.0, 1310, 1333}, Row{48000.0, 1426, 1449}, Row{96000.0, 2851, 2874}}) {
        SCOPED_TRACE(row.rate);
        OpDriver op("schroederChain", row.rate, 2);
        // Only the left side gets the click, yet both outputs are checked: the input is summed to
        // mono ahead of the combs. The ten extra frames reach just past the right side's later
        // echo.
        auto out = clickResponse(op, row.right + 10, 1.0f, 0.0f);
        EXPECT_EQ(firstNonZero(out[0]), row.left);
        EXPECT_EQ(firstNonZero(out[1]), row.right);
        // The 0.5 is the left click's share of the mono sum, which gives 0.06125 in all.
        EXPECT_FLOAT_EQ(out[0][row.left], 0.25f * 0.49f * 0.5f);
    }
}

TEST(SchroederChain, DecayTimeFollowsRt60) {
    for (double rt60 : {0.5, 2.0}) {
        SCOPED_TRACE(rt60);
        OpDriver op("schroederChain", kRate, 2);
        op.setParam("rt60", rt60);
        // The -25 dB point is due after about 25/60 = 0.42 of rt60. Rendering 0.8 of it leaves
        // enough tail behind that point for the cut end to bend the decay curve little.
        auto out = clickResponse(op, static_cast<int>(rt60 * 0.8 * kRate));
        EXPECT_NEAR(t60FromT20(out[0], 0, kRate), rt60, 0.15 * rt60);
    }
}

TEST(SchroederChain, ZeroSpreadGivesIdenticalChannels) {
    OpDriver op("schroederChain", kRate, 2);
    op.setParam("spread", 0.0);
    auto out = clickResponse(op, 8000, 1.0f, 0.0f);
    EXPECT_EQ(out[0], out[1]);
    // Two silent channels would also be equal, so the test asks for some energy as well.
    EXPECT_GT(energy(out[0], 0, 8000), 0.0);
}

TEST(FdnCore, LineLengthsFormAGeometricSeriesFrom100Ms) {
    struct Row {
        double rate;
        int lengths[8];
    };
    // Each line is about 1.0905 times as long as the one before, the eighth root of 2: 4800 x
    // 1.0905 = 5234. The eighth line stops one step short of twice the first.
    const Row rows[] = {
        {48000.0, {4800, 5234, 5708, 6225, 6788, 7403, 8073, 8803}},
        {44100.0, {4410, 4809, 5244, 5719, 6237, 6801, 7417, 8088}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        FdnCoreOp_Rt op(row.rate);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(op.lineLengthSamples(k), row.lengths[k]);
    }
}

TEST(FdnCore, LoopGainsFollowDecayAndHf) {
    struct Row {
        double decay;
        double hf;
        double low;
        double high;
    };
    // The high gain is the low gain times 0.02 + 0.97 x hf: hf 0.7 gives 0.699, and 0.70795 x
    // 0.699 = 0.49485. The low gain jumps at decay 0.99, from 0.9645 just below it to 0.9998.
    const Row rows[] = {
        {0.5, 0.7, 0.70795, 0.49485},
        {0.9899, 0.7, 0.9645, 0.6742},   // about 28.6 s: below the 0.9997 limit
        {0.99, 0.7, 0.9998, 0.6989},     // almost endless
        {1.0, 1.0, 0.9998, 0.9898},
        {0.0, 0.0, 0.0316, 0.000632},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.decay);
        FdnCoreOp_Rt op(kRate);
        op.setParam("decay", row.decay);
        op.setParam("hf", row.hf);
        EXPECT_NEAR(op.lowBandGain(), row.low, 2e-4);
        EXPECT_NEAR(op.highBandGain(), row.high, 2e-4);
    }
}

TEST(FdnCore, FirstArrivalIsTheShortestLineAtAnEighth) {
    // 1/sqrt(8) into every line and 1/sqrt(8) out of the sum.
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        OpDriver op("fdnCore", rate, 2);
        const int first = static_cast<int>(std::lround(0.1 * rate));
        // The render ends long before the second line, which is about 9 % longer, can answer. What
        // is heard at this point is the shortest line alone.
        auto out = clickResponse(op, first + 10);
        EXPECT_EQ(firstNonZero(out[0]), first);
        EXPECT_FLOAT_EQ(out[0][first], 0.125f);
        // The op gives one mono result on both sides, which is why the stereo test further down
        // leaves it out.
        EXPECT_EQ(out[0], out[1]);
    }
}

TEST(FdnCore, LineValuesStayBoundedWhateverTheGains) {
    // With the loop gain at 0.9998 a loud input would build up without the
    // line limit; with it, every line holds at most 1.8 plus the scaled input.
    FdnCoreOp_Rt op(kRate);
    op.setParam("decay", 1.0);
    op.setParam("hf", 1.0);
    const float amplitude = 10.0f;
    // Eight lines, each at most 1.8 + 10/sqrt(8), are summed and scaled by 1/sqrt(8), which leaves
    // a factor of sqrt(8). The bound is 5.09 + 10 = 15.09.
    const double bound = std::sqrt(8.0) * (1.8 + amplitude / std::sqrt(8.0));
    kelm::dsp::LcgRng rng{7};
    std::vector<float> in(512);
    std::vector<float> out(512);
    float peak = 0.0f;
    for (int block = 0; block < 200; ++block) {
        // Only the sign is random, so each sample has the full amplitude and drives the lines
        // harder than evenly spread noise would.
        for (float& s : in) s = amplitude * static_cast<float>(rng.bipolar() > 0.0 ? 1.0 : -1.0);
        op.process(in.data(), out.data(), 512);
        for (float s : out) peak = std::max(peak, std::fabs(s));
    }
    EXPECT_LE(peak, bound + 1e-3);
    // A quiet or silent op would meet the upper bound without testing it; the peak must also come
    // within half of it.
    EXPECT_GT(peak, 0.5 * bound);
}

// ----------------------------------------------------------- the three reverbs

const char* const kReverbs[] = {"plate", "schroederChain", "fdnCore"};

TEST(Reverbs, TailsDieAway) {
    // Energy of the 100 ms after the first arrival against the last 100 ms of a 3 s tail.
    const int frames = static_cast<int>(3.0 * kRate);
    const int window = static_cast<int>(0.1 * kRate);
    for (const char* key : kReverbs) {
        SCOPED_TRACE(key);
        OpDriver op(key, kRate, 2);
        auto out = clickResponse(op, frames);
        int first = firstNonZero(out[0]);
        // Silence gives -1, and the energy window below would then start before the signal.
        ASSERT_GE(first, 0);
        double early = energy(out[0], first, first + window);
        double late = energy(out[0], frames - window, frames);
        // 40 dB means the last window holds less than a ten-thousandth of the early window's
        // energy.
        EXPECT_GT(dbBelow(early, late), 40.0);
    }
}

TEST(Reverbs, StereoReverbsDecorrelateAMonoInput) {
    const int frames = static_cast<int>(1.0 * kRate);
    for (const char* key : {"plate", "schroederChain"}) {
        SCOPED_TRACE(key);
        OpDriver op(key, kRate, 2);
        auto out = clickResponse(op, frames);
        // The absolute value makes a channel that is merely the other one inverted fail too.
        EXPECT_LT(std::fabs(correlation(out[0], out[1], 0, frames)), 0.3);
    }
}

TEST(Reverbs, StayFiniteAndBoundedThrough60sOfLoudNoiseAtTheLongestDecay) {
    struct Row {
        const char* key;
        const char* decayName;
        double decayValue;
    };
    const int block = 1024;
    // Integer division drops the last half block: 2880000 / 1024 gives 2812 blocks, a few
    // milliseconds short of 60 s.
    const int blocks = static_cast<int>(60.0 * kRate) / block;
    for (Row row : {Row{"plate", "decay", 0.99}, Row{"schroederChain", "rt60", 10.0}, Row{"fdnCore", "decay", 1.0}}) {
        SCOPED_TRACE(row.key);
        OpDriver op(row.key, kRate, 2);
        op.setParam(row.decayName, row.decayValue);
        op.setParam("damping", 0.0);
        // In "fdnCore" this raises the high band's loop gain to 0.9898, so treble lasts nearly as
        // long as bass. Both settings go to each op, whichever key it has.
        op.setParam("hf", 1.0);
        kelm::dsp::LcgRng rng{12345};
        std::vector<float> inL(block), inR(block), outL(block), outR(block);
        float peak = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < block; ++i) {
                inL[i] = static_cast<float>(rng.bipolar());
                inR[i] = static_cast<float>(rng.bipolar());
            }
            // The same op runs through all blocks without a reset, so any slow build-up in its
            // loops adds up over the whole run.
            op.call({inL.data(), inR.data()}, {outL.data(), outR.data()}, block);
            for (int i = 0; i < block; ++i) peak = std::max({peak, std::fabs(outL[i]), std::fabs(outR[i])});
            ASSERT_TRUE(std::isfinite(peak)) << "block " << b;
        }
        EXPECT_LT(peak, 100.0f);
        // The lower bound keeps an op that puts out nothing from passing.
        EXPECT_GT(peak, 0.01f);
    }
}

TEST(Reverbs, InvalidCreationRateFallsBackTo48kHz) {
    const double badRates[] = {0.0, -44100.0, std::nan(""), std::numeric_limits<double>::infinity()};
    for (const char* key : kReverbs) {
        OpDriver reference(key, kRate, 2);
        // 6000 frames reach past the first arrival of each reverb, the latest being the 4800
        // samples of "fdnCore". A fallback to another rate would move the arrivals and break the
        // exact match.
        auto expected = clickResponse(reference, 6000);
        for (double rate : badRates) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(rate));
            OpDriver op(key, rate, 2);
            auto out = clickResponse(op, 6000);
            EXPECT_EQ(out[0], expected[0]);
            EXPECT_EQ(out[1], expected[1]);
        }
    }
}

TEST(Reverbs, EmptyBlocksAndUnconnectedOutputsChangeNothing) {
    // A block of n <= 0 advances nothing, and neither does a null output in
    // "fdnCore"; the stereo reverbs keep running with their outputs unconnected.
    for (const char* key : kReverbs) {
        SCOPED_TRACE(key);
        OpDriver fresh(key, kRate, 2);
        auto expected = clickResponse(fresh, 6000);

        OpDriver op(key, kRate, 2);
        // The inputs are ones, so any sample taken in by the calls below would change the click
        // response that follows.
        float in[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        float out[4] = {};
        op.call({in, in}, {out, out}, 0);
        op.call({in, in}, {out, out}, -4);
        // Restricted to "fdnCore" because the stereo reverbs would take in these four samples and
        // move on, and their response could then no longer match.
        if (std::string(key) == "fdnCore") op.call({in, in}, {nullptr, nullptr}, 4);
        EXPECT_EQ(clickResponse(op, 6000)[0], expected[0]);
    }
}

TEST(Plate, RingsOutWithBothInputsUnconnected) {
    PlateOp_Rt plate(kRate);
    std::vector<float> in(512, 0.0f);
    in[0] = 1.0f;
    std::vector<float> outL(512), outR(512);
    plate.process(in.data(), nullptr, outL.data(), outR.data(), 512);
    double tail = 0.0;
    // These blocks have no input at all, so whatever they put out comes from the click still
    // travelling in the plate's lines.
    for (int b = 0; b < 4; ++b) {
        plate.process(nullptr, nullptr, outL.data(), outR.data(), 512);
        tail += energy(outL, 0, 512) + energy(outR, 0, 512);
    }
    EXPECT_GT(tail, 0.0);
}

// ------------------------------------------------------------ plate modulation

TEST(Plate, BlockCutsDoNotChangeTheOutput) {
    // The oscillator is renormalised on the op's own sample clock, so a run cut
    // into single samples renders exactly what one cut into 512-sample blocks does.
    const int frames = static_cast<int>(kRate);
    kelm::dsp::LcgRng rng{99};
    Signal left(frames), right(frames);
    for (int i = 0; i < frames; ++i) left[i] = right[i] = static_cast<float>(rng.bipolar());
    OpDriver whole("plate", kRate, 2);
    OpDriver single("plate", kRate, 2);
    auto a = whole.renderAll(frames, {left.data(), right.data()}, 512);
    // If the renormalising were counted in process calls, this run would do it 512 times as often,
    // and the different rounding would show in an exact comparison.
    auto b = single.renderAll(frames, {left.data(), right.data()}, 1);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
}

TEST(Plate, ModulationDepthHoldsOverTenMinutes) {
    // Left alone, the float rotation at the default 1 Hz grows by about 28 % in
    // ten minutes (and shrinks at other rates); renormalised, it holds its depth.
    const int block = 4096;
    // 28800000 / 4096 gives 7031 whole blocks.
    const int blocks = static_cast<int>(600.0 * kRate) / block;
    std::vector<float> outL(block), outR(block);
    PlateOp_Rt plate(kRate);
    double worst = 0.0;
    for (int b = 0; b < blocks; ++b) {
        plate.process(nullptr, nullptr, outL.data(), outR.data(), block);
        // The amplitude is 1 when the oscillator holds its level. Reading it after each block and
        // keeping the largest deviation catches a drift that grows and then recovers before the
        // end.
        worst = std::max(worst, std::fabs(plate.modulationAmplitude() - 1.0));
    }
    EXPECT_LT(worst, 0.01);
    // Checks the last block only; its samples come from a plate that has run the full time.
    for (int i = 0; i < block; ++i) ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i]));
}

}  // namespace
