// JUCE's dsp classes as oracles of the filter ops: juce::dsp::IIR::Coefficients
// (the same cookbook designs) against "filter" and "shelf", and
// juce::dsp::StateVariableTPTFilter against "svf" sample by sample.

#include <gtest/gtest.h>

#include <juce_dsp/juce_dsp.h>

#include <cmath>

#include "ops/common/filter_design.h"
#include "support/filter_response.h"

namespace {

using namespace tstest;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};

using JuceCoefficients = juce::dsp::IIR::Coefficients<double>;

// The op's impulse response against the JUCE design's magnitude from 20 Hz to
// 0.45 fs, where the response is above -60 dB (below it float rounding of the
// impulse response dominates).
void expectMatchesJuce(const Signal& ir, const JuceCoefficients& juce, double fs) {
    for (double f : logFrequencies(20.0, 0.45 * fs, 40)) {
        const double want = 20.0 * std::log10(juce.getMagnitudeForFrequency(f, fs));
        if (want > -60.0) {
            EXPECT_NEAR(responseDb(ir, f, fs), want, 0.01) << f << " Hz at " << fs;
        }
    }
}

TEST(JuceIirOracle, FilterModesMatchJuceCookbookDesigns) {
    for (double fs : kRates) {
        const double fc = 1500.0, q = 3.0, gainDb = 9.0;
        const JuceCoefficients::Ptr designs[] = {
            JuceCoefficients::makeLowPass(fs, fc, q), JuceCoefficients::makeHighPass(fs, fc, q),
            JuceCoefficients::makeBandPass(fs, fc, q), JuceCoefficients::makeNotch(fs, fc, q),
            JuceCoefficients::makePeakFilter(fs, fc, q, juce::Decibels::decibelsToGain(gainDb))};
        for (int mode = 0; mode <= 4; ++mode) {
            SCOPED_TRACE(mode);
            Signal ir = impulseResponse("filter", fs, {{"mode", mode}, {"cutoff", fc}, {"q", q}, {"gainDb", gainDb}}, 16384);
            expectMatchesJuce(ir, *designs[mode], fs);
        }
    }
}

TEST(JuceIirOracle, ShelvesMatchJuceShelvesOfSlopeOne) {
    for (double fs : kRates)
        for (double gainDb : {-12.0, 6.0}) {
            const double f0 = 800.0, q = 1.0 / std::sqrt(2.0), gain = juce::Decibels::decibelsToGain(gainDb);
            Signal low = impulseResponse("shelf", fs, {{"mode", 0}, {"freq", f0}, {"gainDb", gainDb}}, 16384);
            Signal high = impulseResponse("shelf", fs, {{"mode", 1}, {"freq", f0}, {"gainDb", gainDb}}, 16384);
            expectMatchesJuce(low, *JuceCoefficients::makeLowShelf(fs, f0, q, gain), fs);
            expectMatchesJuce(high, *JuceCoefficients::makeHighShelf(fs, f0, q, gain), fs);
        }
}

// JUCE's filter in the same mode over the same float input.
juce::dsp::StateVariableTPTFilter<double> juceSvf(double fs, double fc, double q, int mode) {
    using Type = juce::dsp::StateVariableTPTFilterType;
    juce::dsp::StateVariableTPTFilter<double> svf;
    svf.prepare({fs, 512, 1});
    svf.setCutoffFrequency(fc);
    svf.setResonance(q);
    svf.setType(mode == 0 ? Type::lowpass : mode == 1 ? Type::highpass : Type::bandpass);
    return svf;
}

// The shared trapezoidal step "svf" runs, in double precision, against JUCE's
// differently arranged state-variable filter: the same within 1e-9.
TEST(JuceSvfOracle, TrapezoidalStepMatchesJuceSampleBySample) {
    for (double fs : kRates)
        for (int mode = 0; mode <= 2; ++mode) {
            const double fc = 1800.0, q = 4.0;
            auto svf = juceSvf(fs, fc, q, mode);
            const auto c = kelm::dsp::TptSvfCoeffs::design(kelm::dsp::tptGain(fc, fs), 1.0 / q);
            kelm::dsp::TptSvf ours;
            const Signal x = noise(20000, 1.0f, 3);
            for (float v : x) {
                const auto o = ours.step(c, v);
                const double y = mode == 0 ? o.lp : mode == 1 ? o.hp : o.bp;
                ASSERT_NEAR(y, svf.processSample(0, v), 1e-9) << "mode " << mode << " fs " << fs;
            }
        }
}

// The op itself writes floats: equal to JUCE's double output up to that rounding.
TEST(JuceSvfOracle, SvfOpMatchesJuceUpToFloatRounding) {
    for (double fs : kRates)
        for (int mode = 0; mode <= 2; ++mode) {
            const double fc = 700.0, q = 0.9;
            auto svf = juceSvf(fs, fc, q, mode);
            const Signal x = noise(20000, 1.0f, 4);
            Signal out = preparedOp("svf", fs, {{"cutoff", fc}, {"q", q}, {"mode", mode}}).render(20000, {x.data()});
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double want = svf.processSample(0, x[i]);
                ASSERT_NEAR(out[i], want, 1e-7 * std::max(1.0, std::fabs(want))) << i;
            }
        }
}

}  // namespace
