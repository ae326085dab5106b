// "quantizer", "dither" and "noiseShaper": grid snapping, the dither sequence,
// word lengths, filter choice, and the requantisation noise as an engineer
// measures it (level of a quiet tone, every sample on the grid, the noise
// spectrum against the noise transfer function).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;
using tstest::Signal;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One step of a 16 bit word when full scale is -1 to 1. As a power of two it divides a sample in
// double precision without rounding.
constexpr double kLsb16 = 1.0 / 32768.0;

float quantize(const ParamList& params, float x) {
    // A new op for each value, so no result depends on a sample before it.
    auto op = preparedOp("quantizer", 48000.0, params);
    Signal in{x};
    return op.render(1, {in.data()})[0];
}

// Output in steps of `lsb`; fails the test when a sample is off the grid.
std::vector<long> inSteps(const Signal& out, double lsb) {
    std::vector<long> steps;
    for (float v : out) {
        // The exact comparison works because the callers' steps are powers of two, from 1 down to
        // 2^-23: a sample on the grid divides to a whole number. A failure does not end the loop,
        // so the list keeps one entry per sample.
        const double s = v / lsb;
        EXPECT_EQ(s, std::round(s)) << "off the grid: " << v;
        steps.push_back(std::lround(s));
    }
    return steps;
}

// ---------------------------------------------------------------- quantizer

TEST(Quantizer, SnapsToItsGridByMode) {
    struct Case {
        ParamList params;
        float in;
        float out;
    };
    // The default step is 0.125: 0.3 is 2.4 steps, the nearest is 2, giving 0.25. An offset moves
    // the whole grid: (0.3 - 0.1) / 0.25 = 0.8 goes to 1, and 0.25 + 0.1 = 0.35. A negative step
    // acts by its size, and values that are not finite leave the defaults in force.
    const Case cases[] = {
        {{}, 0.3f, 0.25f},
        {{}, 2.5f * 0.125f, 0.375f},  // halves away from zero
        {{}, -2.5f * 0.125f, -0.375f},
        {{{"mode", 1}}, -0.1f, -0.125f},
        {{{"mode", 2}}, 0.01f, 0.125f},
        {{{"mode", 1.5}}, 0.01f, 0.125f},  // rounds to 2: ceil
        {{{"mode", 2.5}}, 0.01f, 0.0f},    // rounds to 3: nearest
        {{{"mode", -1}}, 0.2f, 0.25f},
        {{{"step", -0.5}}, 0.3f, 0.5f},
        {{{"step", 0.0}}, 0.3f, 0.3f},
        {{{"step", 0.25}, {"offset", 0.1}}, 0.3f, 0.35f},
        {{{"step", kNaN}, {"offset", kInf}}, 0.3f, 0.25f},  // dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_FLOAT_EQ(quantize(c.params, c.in), c.out);
    }
}

TEST(Quantizer, PassesBitsUnchangedAtStepZeroAndSnapsAMissingInputAsZero) {
    auto pass = preparedOp("quantizer", 48000.0, {{"step", 0}});
    Signal in{std::nanf(""), -0.0f, 1e-40f};
    auto out = pass.render(3, {in.data()});
    // Bits are compared because NaN is unequal to itself and -0 equals 0. The third value is
    // denormal and would not survive a flush to zero.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tstest::bitsOf(out[i]), tstest::bitsOf(in[i]));

    auto unconnected = preparedOp("quantizer", 48000.0, {{"step", 0.25}, {"offset", 0.1}});
    for (float v : unconnected.render(4)) EXPECT_FLOAT_EQ(v, 0.1f);  // R(-0.4) = 0 steps
}

// ---------------------------------------------------------- dither reference

// The noise transfer function 1 - sum c_k z^-k at f.
double ntfPower(const std::vector<double>& c, double f, double rate) {
    // c[k] belongs to a delay of k + 1 samples, as the tables start at c_1. For {1, -0.5} the sum
    // is 1 - 1 + 0.5 = 0.5 at 0 Hz, power 0.25, and 2.5 at half the sample rate, power 6.25: noise
    // moves from the low end to the high end.
    std::complex<double> h = 1.0;
    for (std::size_t k = 0; k < c.size(); ++k) h -= c[k] * std::polar(1.0, -2.0 * M_PI * f * (k + 1.0) / rate);
    return std::norm(h);
}

// In these tables c_1 comes first and the number of entries is the filter order.
const std::vector<double> kSimple2 = {1.0, -0.5};
const std::vector<double> kF3 = {1.623, -0.982, 0.109};
const std::vector<double> kIE5 = {2.033, -2.165, 1.959, -1.59, 0.6149};
const std::vector<double> kME9 = {1.662, -1.263, 0.4827, -0.2913, 0.1268, -0.1124, 0.03252, -0.01265, -0.03524};
const std::vector<double> kIE9 = {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191};
const std::vector<double> kF9 = {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};

// The error-feedback shaper with triangular dither, written out from its
// description, as the oracle for which table is in use.
// `later` takes over from sample `switchAt` on, with the errors kept.
Signal referenceShaper(const std::vector<double>& first, const Signal& in, const std::vector<double>* later = nullptr,
                       std::size_t switchAt = 0) {
    // Nine errors are kept, newest first and in units of one step, whatever the length of the
    // table in use. A switch to a longer table then finds its full history.
    std::vector<double> e(9, 0.0);
    uint32_t state = 1;
    Signal out;
    for (float x : in) {
        const auto& c = (later && out.size() >= switchAt) ? *later : first;
        double v = x;
        for (std::size_t k = 0; k < c.size(); ++k) v -= kLsb16 * (c[k] * e[k]);
        // The generator relies on unsigned 32 bit wrap-around. From state 1 the two words are
        // 1015568748 and 1586005467, so the first dither value is 0.2365 - 0.3693 = -0.133 steps.
        uint32_t s1 = state * 1664525u + 1013904223u, s2 = s1 * 1664525u + 1013904223u;
        state = s2;
        double t = (s1 >> 8) / 16777216.0 - (s2 >> 8) / 16777216.0;
        double y = std::round((t * kLsb16 + v) * 32768.0) * kLsb16;
        out.push_back(static_cast<float>(y));
        // The error is measured against v, after the feedback but before the dither, so it
        // contains the dither as well as the rounding.
        e.insert(e.begin(), (y - v) / kLsb16);
        e.pop_back();
    }
    return out;
}

// ------------------------------------------------------------------- dither

TEST(Dither, SilenceGivesTheKnownFirstSteps) {
    // The first nonzero error, -1 at the fifth sample, raises the next value by c_1 steps: 1 in
    // "dither" and 2.412 in "noiseShaper" by default. That is why the sequences part at 1 and 2.
    auto dither = preparedOp("dither");
    EXPECT_EQ(inSteps(dither.render(8), kLsb16), (std::vector<long>{0, 0, 0, 0, -1, 1, -1, 0}));

    auto shaper = preparedOp("noiseShaper");
    EXPECT_EQ(inSteps(shaper.render(7), kLsb16), (std::vector<long>{0, 0, 0, 0, -1, 2, -3}));

    auto plain = preparedOp("dither", 48000.0, {{"shape", 0}});
    // Without feedback a dither value strictly inside one step either way can round only to -1, 0
    // or 1.
    for (long s : inSteps(plain.render(4800), kLsb16)) EXPECT_LE(std::abs(s), 1);
}

TEST(Dither, WordLengthFollowsBits) {
    struct Case {
        double bits;
        double step;
    };
    // The step is 2^(1 - bits) with bits rounded down and held within 1 to 24: 16.9 acts as 16, 30
    // as 24 with a step of 2^-23, and 0 or NaN as 1.
    const Case cases[] = {{16.9, kLsb16}, {8, 1.0 / 128}, {0, 1.0}, {1, 1.0}, {kNaN, 1.0}, {30, std::ldexp(1.0, -23)}};
    const Signal in = tstest::noise(2048, 0.5f);
    for (const char* key : {"dither", "noiseShaper"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " bits " + std::to_string(c.bits));
            auto op = preparedOp(key, 48000.0, {{"bits", c.bits}});
            auto out = op.render(2048, {in.data()});
            auto steps = inSteps(out, c.step);
            bool usesOddSteps = false;
            // inSteps catches a grid that is too fine. One of twice the step would pass it with
            // even numbers only, so a single odd step settles the size. Negative odd numbers give
            // -1 here, hence the test against 0.
            for (long s : steps) usesOddSteps |= (s % 2) != 0;
            EXPECT_TRUE(usesOddSteps) << "the grid is no coarser than " << c.step;
        }
    }
}

TEST(Dither, SeedsRestartTheSequenceAndResetRepeatsIt) {
    for (const char* key : {"dither", "noiseShaper"}) {
        SCOPED_TRACE(key);
        auto a = preparedOp(key);
        auto first = a.render(256);
        a.reset();
        EXPECT_EQ(a.render(256), first) << "reset repeats";

        auto zero = preparedOp(key, 48000.0, {{"seed", 0}});
        EXPECT_EQ(zero.render(256), first) << "seed 0 is seed 1";
        EXPECT_NE(preparedOp(key, 48000.0, {{"seed", 7}}).render(256), first);
    }
    // Without error feedback the output is the dither sequence itself.
    auto seven = preparedOp("dither", 48000.0, {{"shape", 0}, {"seed", 7}}).render(256);
    auto b = preparedOp("dither", 48000.0, {{"shape", 0}, {"seed", 7}});
    b.render(100);
    b.setParam("seed", 7);  // the current seed again changes nothing
    // Had writing the same seed restarted the sequence, these samples would equal the first 156
    // instead of those from 100 on.
    EXPECT_EQ(b.render(156), Signal(seven.begin() + 100, seven.end()));
    // The detour through seed 1 makes 7 a changed value again.
    b.setParam("seed", 1);
    b.setParam("seed", 7);  // a new seed restarts at once
    EXPECT_EQ(b.render(256), seven);
}

TEST(Dither, NonFiniteInputSamplesAreSilence) {
    const float kNaNf = std::numeric_limits<float>::quiet_NaN(), kInff = std::numeric_limits<float>::infinity();
    // `silent` is copied before the bad values go in and is zeroed at the same four places.
    // Equality over all 512 samples also shows that no bad sample lingers in the error history,
    // from where a NaN would spread to later output.
    Signal bad = tstest::noise(512, 0.3f), silent = bad;
    for (int at : {10, 11, 100, 300}) silent[at] = 0.0f;
    bad[10] = kNaNf;
    bad[11] = kInff;
    bad[100] = -kInff;
    bad[300] = kNaNf;
    for (const char* key : {"dither", "noiseShaper"}) {
        for (double shape : {0.0, 1.0}) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(shape));
            auto a = preparedOp(key, 48000.0, {{"shape", shape}});
            auto b = preparedOp(key, 48000.0, {{"shape", shape}});
            EXPECT_EQ(a.render(512, {bad.data()}), b.render(512, {silent.data()}));
        }
    }
}

TEST(Dither, HugeInputsSaturateAndPlayOn) {
    Signal in = tstest::noise(1024, 0.3f);
    // Sixty samples alternate between 1e30 and a value near the negative end of the float range.
    // The 764 ordinary samples after them show whether the op recovers without a reset.
    for (int i = 200; i < 260; ++i) in[i] = (i % 2) ? 1e30f : -3e38f;
    for (const char* key : {"dither", "noiseShaper"}) {
        for (double bits : {1.0, 16.0, 24.0}) {
            SCOPED_TRACE(std::string(key) + " bits " + std::to_string(bits));
            auto op = preparedOp(key, 48000.0, {{"bits", bits}, {"shape", 1}});
            auto out = op.render(1024, {in.data()});
            EXPECT_TRUE(tstest::allFinite(out));
            op.reset();
            Signal quiet = tstest::noise(512, 0.3f);
            auto after = op.render(512, {quiet.data()});
            EXPECT_TRUE(tstest::allFinite(after));
            // At 1 bit a step is 1.0, so even a quiet input can give full-scale output; the limit
            // of 0.5 fits only the longer words.
            if (bits >= 16) {
                EXPECT_LT(tstest::peakAbs(after), 0.5) << "a reset restarts cleanly";
            }
        }
    }
}

TEST(NoiseShaper, OrderAndWeightingChooseTheTable) {
    const Signal in = tstest::noise(1024, 0.25f);
    struct Case {
        ParamList params;
        const std::vector<double>* table;
    };
    // An order of 2 or less, or one that is not finite, takes the two-entry table; 4 and 5.9 take
    // the five-entry one and 7 a nine-entry one. "weighting" chooses only among the nine-entry
    // tables, and the default order is 9.
    const Case cases[] = {
        {{}, &kF9},
        {{{"order", 2}}, &kSimple2},
        {{{"order", -4}}, &kSimple2},
        {{{"order", kNaN}}, &kSimple2},
        {{{"order", kInf}}, &kSimple2},
        {{{"order", 3}}, &kF3},
        {{{"order", 4}}, &kIE5},
        {{{"order", 5.9}}, &kIE5},
        {{{"order", 7}, {"weighting", 2}}, &kME9},
        {{{"weighting", 3}}, &kIE9},
        {{{"weighting", kNaN}}, &kF9},
        // "weighting" 3 at "order" 3 keeps F3 but is remembered for a later order 9.
        {{{"order", 3}, {"weighting", 3}}, &kF3},
        {{{"order", 3}, {"weighting", 3}, {"order", 9}}, &kIE9},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto op = preparedOp("noiseShaper", 48000.0, cases[i].params);
        EXPECT_EQ(op.render(1024, {in.data()}), referenceShaper(*cases[i].table, in));
    }
}

TEST(NoiseShaper, KeepsItsErrorsWhenTheFilterChanges) {
    const Signal in = tstest::noise(1024, 0.25f);
    auto op = preparedOp("noiseShaper", 48000.0, {{"order", 2}});
    auto out = op.render(512, {in.data()});
    op.setParam("order", 9);
    // At sample 512 the nine-entry filter reads the errors of samples 511 back to 503, although
    // only two were in use until then. An op that stored just two, or cleared them on the change,
    // would part from the reference here.
    auto rest = op.render(512, {in.data() + 512});
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, referenceShaper(kSimple2, in, &kF9, 512));
}

// --------------------------------------------------------- as measured

struct ShapingCase {
    const char* key;
    ParamList params;
    std::vector<double> coeffs;  // noise transfer function 1 - sum c_k z^-k
};

TEST(Dither, QuietToneKeepsItsLevelOnTheGridAndTheNoiseFollowsTheTransferFunction) {
    constexpr double kRate = 48000.0;
    constexpr int kN = 65536;
    // About 3.16e-5, or 1.04 steps of a 16 bit word: the tone barely spans the grid.
    const double amplitude = std::pow(10.0, -90.0 / 20.0);
    Signal tone(kN);
    for (int i = 0; i < kN; ++i) tone[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / kRate));

    // For "dither" the expected coefficients are twice the shape and minus the shape, which makes
    // the default a shape of 0.5.
    const ShapingCase cases[] = {
        {"dither", {{"shape", 0}}, {0.0, 0.0}},
        {"dither", {{"shape", 1}}, {2.0, -1.0}},
        {"dither", {}, {1.0, -0.5}},
        {"noiseShaper", {{"order", 2}}, kSimple2},
        {"noiseShaper", {{"order", 3}}, kF3},
        {"noiseShaper", {{"order", 5}}, kIE5},
        {"noiseShaper", {{"weighting", 2}}, kME9},
        {"noiseShaper", {{"weighting", 3}}, kIE9},
        {"noiseShaper", {}, kF9},
    };
    // Hann window: its sidelobes keep the loud high bands out of the quiet low ones.
    std::vector<double> window(kN);
    double windowPower = 0.0;
    for (int i = 0; i < kN; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kN);
        // The sum of the squared window, about 3/8 of kN, scales the predicted noise further down.
        windowPower += window[i] * window[i];
    }
    // Triangular dither of two steps peak to peak plus the rounding error: lsb^2 / 6 + lsb^2 / 12.
    const double errorVariance = kLsb16 * kLsb16 / 4.0;

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.coeffs[0]));
        auto op = preparedOp(c.key, kRate, c.params);
        auto out = op.render(kN, {tone.data()}, 512);
        // Called only for its grid check; the returned steps are not needed.
        inSteps(out, kLsb16);

        // The first 48000 samples hold exactly 1000 cycles of the tone, which the full 65536 would
        // not. Taking the ratio to the input cancels the length.
        const double toneDb = tstest::toDb(tstest::magnitudeAt(out, 1000.0, kRate, 0, 48000) /
                                           tstest::magnitudeAt(tone, 1000.0, kRate, 0, 48000));
        if (c.coeffs[0] < 2.0) {
            EXPECT_NEAR(toneDb, 0.0, 0.5) << "the -90 dBFS tone keeps its level";
        }

        Signal noise(kN);
        for (int i = 0; i < kN; ++i) noise[i] = static_cast<float>((double(out[i]) - tone[i]) * window[i]);
        const auto p = tstest::powerSpectrum(noise);
        for (double lo = 250.0; lo < 16000.0; lo *= 2.0) {
            double measured = 0.0, predicted = 0.0;
            // The octave from 250 Hz covers bins 342 to 682 and the next one starts at 683, so no
            // bin counts twice.
            for (int k = static_cast<int>(std::ceil(lo * kN / kRate)); k < 2.0 * lo * kN / kRate; ++k) {
                measured += p[k];
                // White error through the window has a mean bin power of its variance times
                // windowPower; dividing by kN squared matches the scale of powerSpectrum. Summing
                // over an octave evens out the random single bins.
                predicted += errorVariance * ntfPower(c.coeffs, k * kRate / kN, kRate) * windowPower / (double(kN) * kN);
            }
            EXPECT_NEAR(10.0 * std::log10(measured / predicted), 0.0, 2.0) << "octave from " << lo << " Hz";
        }
    }
}

}  // namespace
