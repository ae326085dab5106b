// "kWeighting" and "riaaEQ": the tabulated BS.1770 filter at 48 kHz, the
// same analog curves at other rates, and the RIAA playback curve's levels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

// The BS.1770 stages' analog prototypes, each pre-warped at its own centre.
// The high-pass keeps the tabulated numerator 1, -2, 1, which is the
// transformed s^2 scaled up by a0/c^2 (+0.05 dB at 48 kHz).
Complex kWeightingAnalog(double f, double fs) {
    const double ws = 2.0 * M_PI * 1681.974450955533, wh = 2.0 * M_PI * 38.13547087602444;
    const double vh = std::pow(10.0, 3.999843853973347 / 20.0), vb = std::pow(vh, 0.4996667741545416);
    const double qs = 0.7071752369554196, qh = 0.5003270373238773;
    const double cs = ws / std::tan(ws / (2.0 * fs)), ch = wh / std::tan(wh / (2.0 * fs));
    const AnalogPrototype shelf{{ws * ws, vb * ws / qs, vh}, {ws * ws, ws / qs, 1.0}};
    const AnalogPrototype highpass{{0.0, 0.0, 1.0}, {wh * wh, wh / qh, 1.0}};
    const double numeratorScale = (ch * ch + wh / qh * ch + wh * wh) / (ch * ch);
    const double t = std::tan(M_PI * f / fs);
    return shelf.at(Complex(0.0, cs * t)) * highpass.at(Complex(0.0, ch * t)) * numeratorScale;
}

TEST(KWeightingOp, ReproducesTheTabulatedFilterAt48kHz) {
    Signal ir = impulseResponse("kWeighting", 48000.0, {}, 1 << 16);
    EXPECT_NEAR(ir[0], 1.5351249, 1e-7);
    EXPECT_NEAR(ir[1], -0.1116015, 1e-7);
    EXPECT_NEAR(ir[2], -0.1031119, 1e-7);
    EXPECT_NEAR(responseDb(ir, 997.0, 48000.0), 0.691, 0.001);
    // The tabulated coefficients as a reference response.
    const auto tabulated = [](double f) {
        return digitalResponse({1.53512485958697, -2.69169618940638, 1.19839281085285},
                               {-1.69065929318241, 0.73248077421585}, f, 48000.0) *
               digitalResponse({1.0, -2.0, 1.0}, {-1.99004745483398, 0.99007225036621}, f, 48000.0);
    };
    expectResponse(ir, 48000.0, tabulated, {.db = 0.001});
}

TEST(KWeightingOp, FollowsTheSameAnalogCurvesAtEveryRate) {
    for (double fs : kHostRates) {
        Signal ir = impulseResponse("kWeighting", fs, {}, 1 << 17);
        expectResponse(ir, fs, [&](double f) { return kWeightingAnalog(f, fs); }, {.db = 0.01});
    }
}

TEST(KWeightingOp, IgnoresEveryParameter) {
    const Signal x = noise(2048, 0.5f, 1);
    EXPECT_EQ(preparedOp("kWeighting", 48000.0, {{"gainDb", 6}, {"cutoff", 100}}).render(2048, {x.data()}),
              preparedOp("kWeighting", 48000.0, {}).render(2048, {x.data()}));
}

TEST(RiaaEQOp, PlaybackCurveLevelsAt48kHz) {
    const double fs = 48000.0;
    Signal plain = impulseResponse("riaaEQ", fs, {}, 1 << 17);
    EXPECT_NEAR(responseDb(plain, 1000.0, fs), 0.0, 0.01);
    EXPECT_NEAR(responseDb(plain, 20.0, fs), 19.27, 0.01);
    EXPECT_NEAR(responseDb(plain, 20000.0, fs), -28.68, 0.01);
    Signal iec = impulseResponse("riaaEQ", fs, {{"iecRolloff", 1}}, 1 << 17);
    EXPECT_NEAR(responseDb(iec, 1000.0, fs), 0.0, 0.01);
    EXPECT_NEAR(responseDb(iec, 20.0, fs), 16.26, 0.01);
}

TEST(RiaaEQOp, FollowsTheNormalisedPrototypeThroughThePlainBilinearTransform) {
    for (double fs : kHostRates) {
        Signal ir = impulseResponse("riaaEQ", fs, {{"iecRolloff", 1}}, 1 << 18);
        // (1 + s 318u) s 7950u / ((1 + s 3180u)(1 + s 75u)(1 + s 7950u)), 0 dB at 1 kHz.
        const AnalogPrototype h{{0.0, 7950e-6, 318e-6 * 7950e-6},
                                {1.0, 3180e-6 + 75e-6 + 7950e-6,
                                 3180e-6 * 75e-6 + 3180e-6 * 7950e-6 + 75e-6 * 7950e-6, 3180e-6 * 75e-6 * 7950e-6}};
        const double norm = 1.0 / std::abs(h.at(Complex(0.0, 2.0 * M_PI * 1000.0)));
        expectResponse(ir, fs, [&](double f) { return norm * bilinearResponse(h, f, fs); });
    }
}

TEST(RiaaEQOp, SwitchAndTrimRules) {
    const Signal x = noise(4096, 0.2f, 3);
    auto run = [&](const ParamList& p) { return preparedOp("riaaEQ", 48000.0, p).render(4096, {x.data()}); };
    EXPECT_EQ(run({{"iecRolloff", 0.5}}), run({{"iecRolloff", 1}}));
    EXPECT_EQ(run({{"iecRolloff", 1}, {"iecRolloff", 0.49}}), run({}));
    EXPECT_EQ(run({{"trim", -30}}), run({{"trim", -24}}));
    EXPECT_EQ(run({{"trim", 30}}), run({{"trim", 24}}));
    EXPECT_EQ(run({{"trim", 3}, {"trim", std::nan("")}}), run({{"trim", 3}}));
    // After a reset the trim sits at its target: -24 dB from the first sample.
    Signal trimmed = run({{"trim", -24}}), plain = run({});
    for (int i = 0; i < 4096; ++i) ASSERT_NEAR(trimmed[i], plain[i] * std::pow(10.0, -1.2), 1e-6);
}

TEST(RiaaEQOp, TrimChangesGlideWithTwentyMillisecondSmoothing) {
    const Signal dc = filled(48000, 0.1f);
    OpDriver op = preparedOp("riaaEQ", 48000.0, {});
    Signal settled = op.render(48000, {dc.data()});
    op.setParam("trim", -20.0);
    Signal glide = op.render(4800, {dc.data()});
    const double before = settled.back();
    // One time constant (960 samples) covers 1 - 1/e of the way from 1 to 0.1.
    EXPECT_NEAR(glide[959] / before, 0.1 + 0.9 * std::exp(-1.0), 0.01);
    EXPECT_NEAR(glide.back() / before, 0.1 + 0.9 * std::exp(-5.0), 0.001);
}

}  // namespace
