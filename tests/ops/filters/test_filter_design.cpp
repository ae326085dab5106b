// The shared filter designs and runners against analog prototypes evaluated
// independently, and the half-band pair against the full 63-tap circular sums.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "ops/common/filter_design.h"
#include "ops/common/halfband_fir.h"
#include "support/filter_response.h"

namespace {

using namespace kelm::dsp;
using tstest::AnalogPrototype;
using tstest::Complex;

// The denominator list leaves out the leading coefficient, which is 1, so the designs must hand
// over coefficients already divided by a0.
Complex biquadAt(const BiquadCoeffs& c, double hz, double fs) {
    return tstest::digitalResponse({c.b0, c.b1, c.b2}, {c.a1, c.a2}, hz, fs);
}

// Gives designs with different parameters one signature, so a single loop can run them all. The
// lambdas in the table must capture nothing, or they would not convert to the function pointer.
// Prototype coefficients go in ascending powers of s, with the design frequency scaled to 1: {0,
// 0, 1} is s squared.
struct CookbookCase {
    const char* name;
    BiquadCoeffs (*design)(double w0, double q, double gainDb);
    AnalogPrototype prototype;
};

TEST(CookbookDesigns, MatchTheirAnalogPrototypesAtTheWarpedFrequency) {
    // `a` is the square root of the linear gain, since the peaking and shelf prototypes reach
    // their full gain as a squared. For 9 dB a is about 1.679 and a squared about 2.818, which is
    // 9 dB again.
    const double q = 2.0, gainDb = 9.0, a = std::pow(10.0, gainDb / 40.0);
    const CookbookCase cases[] = {
        {"lowpass", [](double w, double q, double) { return cookbookLowpass(w, q); }, {{1}, {1, 1 / q, 1}}},
        {"highpass", [](double w, double q, double) { return cookbookHighpass(w, q); }, {{0, 0, 1}, {1, 1 / q, 1}}},
        {"bandpass", [](double w, double q, double) { return cookbookBandpass(w, q); }, {{0, 1 / q}, {1, 1 / q, 1}}},
        {"notch", [](double w, double q, double) { return cookbookNotch(w, q); }, {{1, 0, 1}, {1, 1 / q, 1}}},
        {"allpass", [](double w, double q, double) { return cookbookAllpass(w, q); }, {{1, -1 / q, 1}, {1, 1 / q, 1}}},
        {"peaking", [](double w, double q, double g) { return cookbookPeaking(w, q, g); },
         {{1, a / q, 1}, {1, 1 / (a * q), 1}}},
        {"low shelf", [](double w, double q, double g) { return cookbookLowShelf(w, g, cookbookShelfAlphaQ(w, q)); },
         {{a * a, a * std::sqrt(a) / q, a}, {1, std::sqrt(a) / q, a}}},
        {"high shelf", [](double w, double q, double g) { return cookbookHighShelf(w, g, cookbookShelfAlphaQ(w, q)); },
         {{a, a * std::sqrt(a) / q, a * a}, {a, std::sqrt(a) / q, 1}}},
    };
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        for (const auto& c : cases) {
            const double f0 = 1234.0;
            const BiquadCoeffs k = c.design(cookbookW0(f0, fs), q, gainDb);
            // Going up to 0.45 fs covers the region where the bilinear transform bends the
            // frequency axis most, so a design that warps wrongly cannot pass on its low end
            // alone.
            for (double f : tstest::logFrequencies(20.0, 0.45 * fs, 40)) {
                SCOPED_TRACE(testing::Message() << c.name << " fs " << fs << " f " << f);
                const Complex expected = tstest::warpedResponse(c.prototype, f, f0, fs);
                // Compares complex values, so phase counts as well as level. The tolerance is
                // relative above unit gain and absolute below it, because a relative one would
                // shrink to nothing near the notch's zero.
                EXPECT_NEAR(std::abs(biquadAt(k, f, fs) - expected), 0.0, 1e-9 * std::max(1.0, std::abs(expected)));
            }
        }
    }
}

TEST(CookbookDesigns, ShelfAlphaOfSlopeOneIsSinW0OverRootTwo) {
    const double w0 = 0.3;
    // At slope 1 the gain-dependent term is multiplied by 1/S - 1 = 0, so the middle argument
    // drops out and alpha is sin(0.3)/sqrt(2), about 0.209.
    EXPECT_NEAR(cookbookShelfAlpha(w0, 3.0, 1.0), std::sin(w0) / std::sqrt(2.0), 1e-15);
}

TEST(CookbookDesigns, FloatDesignsRunInSinglePrecision) {
    const BasicBiquadCoeffs<float> f = cookbookHighpass(0.1f, 0.707f);
    const BiquadCoeffs d = cookbookHighpass(0.1, 0.707);
    // The wide tolerance allows for single-precision rounding, both in the arguments and in the
    // design arithmetic.
    EXPECT_NEAR(f.b0, d.b0, 1e-6);
    EXPECT_NEAR(f.a1, d.a1, 1e-6);
}

TEST(FirstOrderSections, BilinearTransformMatchesThePrototypeAndPrewarpingPinsTheCorner) {
    // Arguments are the numerator's constant and s terms, then the denominator's, then the
    // transform constant. This shelf has gain 1 at DC and falls towards 0.1.
    const double fs = 48000.0, tau = 318e-6;
    // (1 + s tau)/(1 + 10 s tau): plain bilinear follows the prototype at tan-warped frequencies.
    const FirstOrderCoeffs plain = bilinearFirstOrder(1.0, tau, 1.0, 10 * tau, bilinearK(fs));
    const AnalogPrototype shelf{{1.0, tau}, {1.0, 10 * tau}};
    for (double f : {20.0, 1000.0, 15000.0}) {
        const Complex got = tstest::digitalResponse({plain.b0, plain.b1}, {plain.a1}, f, fs);
        EXPECT_NEAR(std::abs(got - tstest::bilinearResponse(shelf, f, fs)), 0.0, 1e-12);
    }
    // A pre-warped one-pole low-pass has exactly -3.01 dB at its corner.
    const double wc = 2.0 * M_PI * 10000.0;
    // Without pre-warping, 10 kHz at this rate would land on the analog response at (fs/pi) tan(pi
    // 10000/fs), about 11.7 kHz, and read about -3.76 dB instead of -3.01.
    const FirstOrderCoeffs warped = bilinearFirstOrder(1.0, 0.0, 1.0, 1.0 / wc, prewarpedBilinearK(wc, fs));
    EXPECT_NEAR(tstest::dbOf(tstest::digitalResponse({warped.b0, warped.b1}, {warped.a1}, 10000.0, fs)),
                -10.0 * std::log10(2.0), 1e-9);
}

TEST(FirstOrderSections, AllpassCoefficientGivesMinus90DegreesAtItsFrequency) {
    const double fs = 44100.0, k = firstOrderAllpassCoeff(3000.0, fs);
    // The section is (k + z^-1)/(1 + k z^-1). Its numerator mirrors its denominator, so the
    // magnitude is 1 for any real k and only the phase depends on the coefficient.
    const Complex h = tstest::digitalResponse({k, 1.0}, {k}, 3000.0, fs);
    EXPECT_NEAR(std::abs(h), 1.0, 1e-12);
    EXPECT_NEAR(std::arg(h), -M_PI / 2, 1e-12);
    // With k = 0 the section is a plain one-sample delay, which is a quarter turn at fs/4.
    EXPECT_NEAR(firstOrderAllpassCoeff(fs / 4, fs), 0.0, 1e-15);
}

TEST(SectionRunners, DirectFormIAndTransposedFormIIAgreeAndFlushTinyOutputs) {
    const BiquadCoeffs k = cookbookPeaking(cookbookW0(700.0, 48000.0), 1.5, 6.0);
    BiquadDF1 df1;
    BiquadTDF2 tdf2;
    tstest::Signal x = tstest::noise(2000, 1.0f, 3);
    // The two forms keep different state, past inputs and outputs against partial sums, so they
    // round differently and agree only to a tolerance.
    for (float v : x) EXPECT_NEAR(df1.step(k, v), tdf2.step(k, v), 1e-12);

    BasicBiquadDF1<float> flushed;
    // Only a1 is non-zero, so each step gives y = 0.5 y1. Starting from 1, 200 halvings lead to
    // 2^-200, below the smallest positive float, 2^-149.
    const BasicBiquadCoeffs<float> decay{0.0f, 0.0f, 0.0f, -0.5f, 0.0f};
    flushed.y1 = 1.0f;
    float y = 1.0f;
    for (int i = 0; i < 200; ++i) y = flushed.stepFlushed(decay, 0.0f);
    EXPECT_EQ(y, 0.0f);
    // The stored output has to be zero too, since the feedback reads it on the next step.
    EXPECT_EQ(flushed.y1, 0.0f);

    FirstOrderTDF2 first;
    const FirstOrderCoeffs half{0.5, 0.5, 0.0};
    // This section averages the current and the previous input. The second 0.5 comes wholly from
    // state: the first input's b1 product, held over one step.
    EXPECT_DOUBLE_EQ(first.step(half, 1.0), 0.5);
    EXPECT_DOUBLE_EQ(first.step(half, 0.0), 0.5);
}

TEST(TrapezoidalSteps, StateVariableAndOnePoleHitTheirAnalogResponses) {
    const double fs = 48000.0, fc = 5000.0, q = 3.0;
    // The second argument is the damping 1/q, not q itself.
    const TptSvfCoeffs c = TptSvfCoeffs::design(tptGain(fc, fs), 1.0 / q);
    TptSvf svf;
    ZdfOnePole pole;
    tstest::Signal lp(4096), bp(4096), hp(4096), one(4096);
    for (int i = 0; i < 4096; ++i) {
        const double x = i == 0 ? 1.0 : 0.0;
        const TptSvfOutputs o = svf.step(c, x);
        lp[i] = static_cast<float>(o.lp);
        bp[i] = static_cast<float>(o.bp);
        hp[i] = static_cast<float>(o.hp);
        // The one-pole takes g/(1 + g) rather than g: the trapezoidal step's dependence on its own
        // output is already solved in that factor.
        one[i] = static_cast<float>(pole.lowpass(tptGain(fc, fs) / (1.0 + tptGain(fc, fs)), x));
    }
    // This band-pass numerator is s, not s/q as in the cookbook table, so its peak is q: at 5000
    // Hz the expected gain is 3, or about 9.54 dB.
    const AnalogPrototype lowpass{{1}, {1, 1 / q, 1}}, bandpass{{0, 1}, {1, 1 / q, 1}}, highpass{{0, 0, 1}, {1, 1 / q, 1}};
    const AnalogPrototype onePole{{1}, {1, 1}};
    for (double f : {100.0, 1000.0, 5000.0, 15000.0}) {
        SCOPED_TRACE(f);
        EXPECT_NEAR(tstest::responseDb(lp, f, fs), tstest::dbOf(tstest::warpedResponse(lowpass, f, fc, fs)), 0.01);
        EXPECT_NEAR(tstest::responseDb(bp, f, fs), tstest::dbOf(tstest::warpedResponse(bandpass, f, fc, fs)), 0.01);
        EXPECT_NEAR(tstest::responseDb(hp, f, fs), tstest::dbOf(tstest::warpedResponse(highpass, f, fc, fs)), 0.01);
        EXPECT_NEAR(tstest::responseDb(one, f, fs), tstest::dbOf(tstest::warpedResponse(onePole, f, fc, fs)), 0.01);
    }
}

// ------------------------------------------------------------- half-band pair

TEST(HalfbandDesign, TapsAreTheKaiserWindowedHalfband) {
    const auto taps = halfbandKaiserTaps();
    // Tested for exact equality because one interpolator phase consists of this tap alone: 0.5
    // times the doubled input must give the input back unchanged.
    EXPECT_EQ(taps[31], 0.5);
    // The ideal half-band tap at odd offset d is sin(pi d/2)/(pi d): 0.3183, -0.1061 and 0.0637
    // for d = 1, 3 and 5. The window pulls these down to the values here.
    EXPECT_NEAR(taps[32], 0.31674, 5e-6);
    EXPECT_NEAR(taps[34], -0.10148, 5e-6);
    EXPECT_NEAR(taps[36], 0.05623, 5e-6);
    EXPECT_NEAR(taps[0], -3.65e-6, 5e-9);
    double sum = 0.0;
    for (int j = 0; j < 63; ++j) {
        sum += taps[j];
        // Folding the sums adds the two samples that share a tap before multiplying, which is
        // valid only if mirrored taps are equal.
        EXPECT_EQ(taps[j], taps[62 - j]);
        if (j != 31 && (j - 31) % 2 == 0) {
            EXPECT_EQ(taps[j], 0.0);
        }
    }
    // The sum is the gain at DC, which the windowed taps leave about 1.5e-6 above 1.
    EXPECT_NEAR(sum, 1.0000015, 1e-7);
}

TEST(HalfbandDesign, BesselSeriesMatchesTheLibraryFunction) {
    // Checks the ratio, so the tolerance stays relative while the function grows from 1 at x = 0
    // to about 2816 at x = 10.
    for (double x : {0.0, 1.0, 5.0, 10.0}) EXPECT_NEAR(besselI0Series(x) / std::cyl_bessel_i(0.0, x), 1.0, 1e-14);
}

// The pair as a 63-entry circular line summed in full, oldest first.
struct FullCircularPair {
    // The up and down lines keep separate positions, and both start silent.
    std::array<double, 63> taps = halfbandKaiserTaps(), up{}, down{};
    int upPos = 0, downPos = 0;

    // `pos` must be the next slot to be written, which in a full ring is also the oldest entry.
    // Callers therefore advance the position before they sum.
    double sum(const std::array<double, 63>& line, int pos) const {
        double s = 0.0;
        for (int c = 0; c < 63; ++c) s += taps[c] * line[(pos + c) % 63];
        return s;
    }
    std::pair<double, double> interpolate(double x) {
        // Each input is followed by a stuffed zero, which halves the level; doubling the input
        // makes up for it.
        up[upPos] = 2.0 * x;
        upPos = (upPos + 1) % 63;
        const double a = sum(up, upPos);
        // The zero has to overwrite its slot, or the sample written 63 steps earlier would stay in
        // the sum.
        up[upPos] = 0.0;
        upPos = (upPos + 1) % 63;
        return {a, sum(up, upPos)};
    }
    // Both samples enter the line before the one sum, so an output is kept for every second
    // oversampled step, aligned to the later sample.
    double decimate(double a, double b) {
        down[downPos] = a;
        downPos = (downPos + 1) % 63;
        down[downPos] = b;
        downPos = (downPos + 1) % 63;
        return sum(down, downPos);
    }
};

// The polyphase block sums fold the symmetric taps and sum in a tree: the
// same filter as the full sums to within rounding (a few ulps of the inputs'
// scale, where a tap or a window off by one would be off by whole percent),
// and the same bits whatever the block lengths.
TEST(HalfbandPair, PolyphaseBlockSumsAgreeWithTheFullCircularSums) {
    const HalfbandPhases phases = HalfbandPhases::fromTaps(halfbandKaiserTaps());
    const tstest::Signal x = tstest::noise(500, 1.0f, 9);
    constexpr double kRounding = 1e-14;  // inputs within +-2
    const double gain = 1.0;
    auto run = [&](int block) {
        // Fast and reference filters both start silent in each run and live across its blocks, so
        // a block boundary must leave no trace in the output.
        HalfbandChannel channel;
        HalfbandChannel* channels = &channel;
        FullCircularPair full;
        std::vector<float> out(x.size());
        std::vector<double> slowOut;
        for (std::size_t start = 0; start < x.size(); start += static_cast<std::size_t>(block)) {
            // The last block may be short: 500 samples in blocks of 7 end with one of 3.
            const int count = std::min(block, static_cast<int>(x.size() - start));
            const float* input = x.data() + start;
            float* output = out.data() + start;
            // The callback gets each oversampled pair by reference between the two filters, and
            // what it leaves there is what gets decimated. Its index counts from the start of the
            // block, matching the shifted `input`.
            runOversampled<double>(phases, &channels, &input, &output, &gain, count,
                                   [&](int i, double& first, double& second) {
                                       const auto slow = full.interpolate(input[i]);
                                       EXPECT_NEAR(first, slow.first, kRounding);
                                       // Exact, unlike the first: in this phase the inputs fall on
                                       // the odd taps, all zero but the centre, so the result is
                                       // 2x times 0.5, the input from 15 samples earlier, with
                                       // nothing to round.
                                       EXPECT_EQ(second, slow.second);
                                       // A nonlinear step between them, so the decimator sees unrelated samples.
                                       first = std::tanh(3.0 * first);
                                       second = std::sin(second);
                                       // The reference decimator gets the shaped samples of the
                                       // fast path, so a mismatch in the output points to
                                       // decimation.
                                       slowOut.push_back(full.decimate(first, second));
                                   });
        }
        // The output is a float: within one float rounding of the full sum.
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out[i], slowOut[i], 1e-6) << i;
        return out;
    };
    const std::vector<float> single = run(1);
    // Compared bit for bit with single-sample blocks. The sizes around kHalfbandBlock include one
    // that goes past it, and 500 hands over the whole signal at once.
    for (int block : {2, 7, kHalfbandBlock, kHalfbandBlock + 3, 500}) EXPECT_EQ(run(block), single) << block;
}

// The two filters delay by 31 oversampled samples each, but the decimator
// keeps the odd phase: the pair's impulse response is symmetric about 30.5
// base-rate samples, which the ops report rounded up as 31.
TEST(HalfbandPair, PassesTheBandAndDelaysByThirtyAndAHalfSamples) {
    const HalfbandPhases phases = HalfbandPhases::fromTaps(halfbandKaiserTaps());
    HalfbandChannel channel;
    HalfbandChannel* channels = &channel;
    const double fs = 48000.0, gain = 1.0;
    auto pass = [&](const tstest::Signal& in) {
        tstest::Signal out(in.size());
        const float* input = in.data();
        float* output = out.data();
        // The empty callback leaves the oversampled samples as they are, so only the two filters
        // are measured.
        runOversampled<double>(phases, &channels, &input, &output, &gain, static_cast<int>(in.size()),
                               [](int, double&, double&) {});
        return out;
    };
    const tstest::Signal ir = pass(tstest::impulse(64));
    // Symmetry about 30.5 puts two equal samples in the middle, at 30 and 31, and the peak is one
    // of them.
    EXPECT_NEAR(ir[30], ir[31], 1e-7);
    EXPECT_EQ(tstest::peakAbs(ir), std::max(ir[30], ir[31]));
    EXPECT_EQ(kHalfbandPairLatency, 31);
    const tstest::Signal tone = tstest::sine(4096, 10000.0, fs);
    // The input window is moved back by the reported latency so both levels cover nearly the same
    // stretch of tone, and starting at 1000 keeps the filters' start-up out of the measurement.
    EXPECT_NEAR(tstest::rmsDb(pass(tone), 1000, 4000), tstest::rmsDb(tone, 1000 - 31, 4000 - 31), 0.01);
}

}  // namespace
