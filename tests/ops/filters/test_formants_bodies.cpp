// "formant", "formantDrift", "acousticBody" and "pickup": vowel
// interpolation and stability, the drifting formants' output bounds and the
// cap on their centres, body curves against their analog prototypes, and the
// pickup comb's notches (also where its delay exceeds 2048 samples).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "ops/filters/acousticBody.h"
#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

Signal run(const char* key, double fs, const ParamList& p, const Signal& x) {
    return preparedOp(key, fs, p).render(static_cast<int>(x.size()), {x.data()});
}

// ---------------------------------------------------------------- formant

// Vowel rows 2 and 3 (c0, then the weights of the ten previous outputs).
constexpr double kRow2[11] = {3.33819e-06,  8.893102966, -36.49532826, 90.96543286, -152.4545478, 179.4835618,
                              -150.315433,  88.43409371, -34.98612086, 8.407803364, -0.932568035};
constexpr double kRow3[11] = {1.13572e-06,  8.994734087, -37.2084849,  93.22900521, -156.6929844, 184.596544,
                              -154.3755513, 90.49663749, -35.58964535, 8.478996281, -0.929252233};

TEST(Formant, VowelTwoAndAHalfIsTheMeanOfRowsTwoAndThree) {
    const Signal x = noise(4800, 0.5f, 12);
    std::array<double, 11> c{};
    for (int k = 0; k < 11; ++k) c[k] = 0.5 * kRow2[k] + 0.5 * kRow3[k];
    std::array<double, 10> y{};
    Signal want(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        double acc = c[0] * x[n];
        for (int k = 0; k < 10; ++k) acc += c[k + 1] * y[k];
        for (int k = 9; k > 0; --k) y[k] = y[k - 1];
        y[0] = acc;
        want[n] = static_cast<float>(acc);
    }
    EXPECT_EQ(run("formant", 48000, {{"vowel", 2.5}}, x), want);
    EXPECT_EQ(run("formant", 48000, {{"vowel", 7}}, x), run("formant", 48000, {{"vowel", 4}}, x));
}

TEST(Formant, EveryVowelDecaysAndTheResponseIgnoresTheRate) {
    for (int step = 0; step <= 80; ++step) {
        const double vowel = step * 0.05;
        SCOPED_TRACE(vowel);
        Signal ir = impulseResponse("formant", 48000, {{"vowel", vowel}}, 16000);
        ASSERT_TRUE(allFinite(ir));
        EXPECT_LT(rmsDb(ir, 12000), rmsDb(ir, 0, 4000) - 60.0);
        if (step % 20 == 0) {
            EXPECT_EQ(ir, impulseResponse("formant", 96000, {{"vowel", vowel}}, 16000));
        }
    }
}

TEST(Formant, ANullInputRingsDown) {
    OpDriver op = preparedOp("formant", 48000, {});
    op.render(16, {impulse(16).data()});
    Signal ring = op.render(4000, {nullptr});
    EXPECT_GT(peakAbs(ring, 0, 100), 0.0);
    EXPECT_LT(peakAbs(ring, 3000), 0.01 * peakAbs(ring, 0, 1000));
}

// ----------------------------------------------------------- formantDrift

TEST(FormantDrift, OutputStaysFiniteAndWithinTwo) {
    Signal x = noise(48000, 100.0f, 13);
    x[1000] = INFINITY;
    x[2000] = std::numeric_limits<float>::quiet_NaN();
    for (const ParamList& p : {ParamList{{"output", 6}, {"driftAmount", 1}, {"driftRate", 5}, {"damping", 0.999}},
                               ParamList{{"mix", 0.5}, {"output", 6}, {"spread", 1}}}) {
        Signal out = run("formantDrift", 48000, p, x);
        EXPECT_TRUE(allFinite(out));
        EXPECT_LE(peakAbs(out), 2.0);
        EXPECT_GT(rmsDb(out, 40000), -20.0);  // plays on after the bursts
    }
}

TEST(FormantDrift, MixZeroGivesTheScaledInput) {
    const Signal x = noise(4800, 0.9f, 14);
    Signal out = run("formantDrift", 48000, {{"mix", 0}, {"output", 6}}, x);
    const double g = std::pow(10.0, 6.0 / 20.0);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_FLOAT_EQ(out[i], static_cast<float>(x[i] * g)) << i;
}

// Formant 3 may wander to 4500 Hz; at 8 kHz sampling its band-pass would be
// unstable there and the output guard would silence the op for good.
TEST(FormantDrift, CentresStayBelowNyquistAtLowRates) {
    const Signal x = noise(8000 * 20, 0.5f, 15);
    Signal out = run("formantDrift", 8000, {{"driftAmount", 1}, {"driftRate", 5}, {"damping", 0.999}, {"spread", 1}}, x);
    for (int second = 0; second < 20; ++second)
        EXPECT_GT(rmsDb(out, second * 8000, (second + 1) * 8000), -40.0) << second;
}

// ----------------------------------------------------------- acousticBody

using kelm::ops::AcousticBodyOp_Rt;

// Peaking prototype (s^2 + s A/Q + 1)/(s^2 + s/(A Q) + 1) and band-pass (s/Q)/(s^2 + s/Q + 1).
AnalogPrototype peaking(double gainDb, double q) {
    const double a = std::pow(10.0, gainDb / 40.0);
    return {{1.0, a / q, 1.0}, {1.0, 1.0 / (a * q), 1.0}};
}
AnalogPrototype bandpass(double q) { return {{0.0, 1.0 / q}, {1.0, 1.0 / q, 1.0}}; }

TEST(AcousticBody, EachBodyMatchesItsSectionsAnalogPrototypes) {
    const double fs = 48000.0, amount = 0.7, tone = 0.5, size = 1.1;
    for (int type = 0; type < 4; ++type) {
        SCOPED_TRACE(type);
        Signal ir = impulseResponse("acousticBody", fs,
                                    {{"bodyType", type}, {"amount", amount}, {"tone", tone}, {"size", size}}, 48000);
        const double* ringer = AcousticBodyOp_Rt::kRingers[type];
        expectResponse(ir, fs, [&](double f) {
            Complex eq = 1.0;
            for (int b = 0; b < 22; ++b) {
                const double gainDb = AcousticBodyOp_Rt::kGains[type][b] * amount;
                if (std::fabs(gainDb) >= 0.05)
                    eq *= warpedResponse(peaking(gainDb, 2.2), f, AcousticBodyOp_Rt::kCenters[b] / size, fs);
            }
            const Complex r1 = warpedResponse(bandpass(ringer[2]), f, ringer[0] / size, fs);
            const Complex r2 = warpedResponse(bandpass(ringer[5]), f, ringer[3] / size, fs);
            return eq * (1.0 + amount * tone * 1.2 * (ringer[1] * r1 + ringer[4] * r2));
        }, {.db = 0.05});
    }
}

TEST(AcousticBody, AmountZeroPassesTheInput) {
    const Signal x = noise(4800, 0.5f, 16);
    EXPECT_EQ(run("acousticBody", 48000, {{"amount", 0}}, x), x);
    // Size 1.25 moves the first ringer of body 0 from 99 Hz to 79.2 Hz.
    Signal ir = impulseResponse("acousticBody", 48000, {{"amount", 1}, {"tone", 1}, {"size", 1.25}}, 48000);
    Signal ir1 = impulseResponse("acousticBody", 48000, {{"amount", 1}, {"tone", 1}, {"size", 1.0}}, 48000);
    EXPECT_NEAR(responseDb(ir, 79.2, 48000) - responseDb(ir1, 99.0, 48000), 0.0, 0.3);
}

// ------------------------------------------------------------------ pickup

// The comb 1 - z^-D with D = position fs / tuneHz notches DC and every
// multiple of tuneHz / position.
void expectNotches(double fs, double position, double tuneHz) {
    const double spacing = tuneHz / position;
    Signal ir = impulseResponse("pickup", fs, {{"position", position}, {"tuneHz", tuneHz}, {"tone", 1}}, 32768);
    EXPECT_LT(std::abs(responseAt(ir, 0.0, fs)), 1e-4);
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const double peak = responseDb(ir, (k - 0.5) * spacing, fs);
        EXPECT_LT(responseDb(ir, k * spacing, fs), peak - 30.0);
    }
}

TEST(Pickup, PositionHalfNotchesEveryMultipleOfTwiceTheTuning) { expectNotches(48000, 0.5, 110); }

// The longest comb delay, fs/80, exceeds 2048 samples above 163.84 kHz; the line is sized for it.
TEST(Pickup, TheLineHoldsTheLongestDelayAt192kHz) { expectNotches(192000, 0.5, 40); }

TEST(Pickup, TypeTwoIgnoresThePositionTuningAndResonance) {
    const Signal x = noise(9600, 0.5f, 17);
    Signal a = run("pickup", 48000, {{"type", 2}}, x);
    Signal b = run("pickup", 48000, {{"type", 2}, {"position", 0.4}, {"tuneHz", 300}, {"resonance", 0.1}}, x);
    EXPECT_EQ(a, b);
    // A low-cut at 180 Hz: 3 dB down there, and the tone low-pass at 10 kHz above.
    Signal ir = impulseResponse("pickup", 48000, {{"type", 2}, {"tone", 1}}, 48000);
    EXPECT_LT(responseDb(ir, 20, 48000), -15.0);
    EXPECT_NEAR(responseDb(ir, 1000, 48000), 0.0, 0.5);
}

}  // namespace
