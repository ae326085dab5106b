// Vocoders and linear prediction: Levinson-Durbin against a long-double
// oracle, the channel vocoder's outer bands as five-stage Butterworth filters,
// the band voicing analyser's rates and targets, and the mended parameter
// behaviour of both vocoders.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/levinson.h"
#include "ops/vocoder/band_voicing.h"
#include "ops/vocoder/channel_bank.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::preparedOp;
using Signal = std::vector<float>;

// Textbook Levinson-Durbin in long double, no clamping.
std::vector<long double> levinsonOracle(const std::vector<long double>& R, int p) {
    std::vector<long double> a(p + 1, 0.0L), prev;
    a[0] = 1.0L;
    long double err = R[0];
    for (int i = 1; i <= p; ++i) {
        long double acc = R[i];
        for (int j = 1; j < i; ++j) acc += a[j] * R[i - j];
        const long double k = -acc / err;
        prev = a;
        for (int j = 1; j < i; ++j) a[j] = prev[j] + k * prev[i - j];
        a[i] = k;
        err *= 1.0L - k * k;
    }
    return a;
}

TEST(Levinson, MatchesALongDoubleOracle) {
    for (int p : {1, 4, 12, 32}) {
        auto x = tstest::noise(2048, 0.5f, static_cast<unsigned>(p));
        double y1 = 0, y2 = 0;
        for (auto& v : x) {  // colour it: a resonance gives a non-trivial model
            const double y = v + 1.3 * y1 - 0.6 * y2;
            y2 = y1, y1 = y;
            v = static_cast<float>(y);
        }
        std::vector<long double> Rl(p + 1);
        std::vector<double> R(p + 1);
        for (int k = 0; k <= p; ++k) {
            long double acc = 0;
            for (std::size_t m = 0; m + k < x.size(); ++m) acc += (long double)x[m] * x[m + k];
            Rl[k] = acc;
            R[k] = static_cast<double>(acc);
        }
        std::vector<double> a(p + 1), refl(p + 1), scratch(p + 1);
        const auto result = kelm::dsp::levinsonDurbin(R.data(), p, a.data(), refl.data(), scratch.data());
        EXPECT_EQ(result.ordersDone, p);
        const auto oracle = levinsonOracle(Rl, p);
        for (int k = 0; k <= p; ++k) EXPECT_NEAR(a[k], static_cast<double>(oracle[k]), 1e-9) << p << " " << k;
    }
}

TEST(Levinson, ClampsReflectionCoefficients) {
    const double R[] = {1.0, 1.0, 1.0};  // a perfectly predictable signal: |k1| would be 1
    double a[3], refl[3], scratch[3];
    kelm::dsp::levinsonDurbin(R, 2, a, refl, scratch);
    EXPECT_DOUBLE_EQ(refl[1], -0.999);
}

// Level in dB (by RMS) of a steady sine through bank 0's band `band` at 48 kHz.
double bank0GainDb(int band, double hz) {
    const double fs = 48000.0;
    const auto& def = kelm::ops::vocoder::channelBanks()[0];
    const double g = std::tan(kelm::dsp::kPi * def.centreHz[band] / fs);
    const auto type = static_cast<kelm::ops::vocoder::BandType>(def.types[band]);
    std::array<double, 2 * kelm::ops::vocoder::kMaxStages> state{};
    double power = 0.0;
    for (int i = 0; i < 48000; ++i) {
        const double y = kelm::ops::vocoder::runSvfCascade({g, std::sqrt(2.0), type}, state.data(), def.stages,
                                                           std::sin(kelm::dsp::kTwoPi * hz * i / fs));
        if (i >= 24000) power += y * y;
    }
    return 10.0 * std::log10(power / 24000 * 2.0);
}

// The bank run (all bands together, as the op runs them) gives exactly what
// each band's own cascade gives, for every bank's stage count and every band type.
TEST(ChannelVocoder, BankRunEqualsEachBandsCascade) {
    namespace voc = kelm::ops::vocoder;
    for (const auto& def : voc::channelBanks()) {
        const int bands = def.bands > 0 ? def.bands : 16;
        std::vector<voc::SvfStage> stages;
        voc::SvfBank bank;
        for (int b = 0; b < bands; ++b) {
            const double g = std::tan(kelm::dsp::kPi * (100.0 + 300.0 * b) / 48000.0);
            stages.emplace_back(g, b % 2 ? 0.3 : std::sqrt(2.0), static_cast<voc::BandType>(b % 3));
            bank.set(b, stages.back());
        }
        std::vector<double> own(voc::kMaxBands * voc::kMaxStages * 2), together(own.size());
        std::array<double, voc::kMaxBands> out{};
        const auto in = tstest::noise(4000, 0.5f, 3);
        for (float x : in) {
            bank.run(together.data(), bands, def.stages, x, out.data());
            for (int b = 0; b < bands; ++b)
                ASSERT_EQ(out[b], voc::runSvfCascade(stages[b], own.data() + b * voc::kMaxStages * 2, def.stages, x)) << b;
        }
    }
}

// Bank 0's outer bands: five second-order Butterworth stages each, so
// 5 x -3 dB at the corner and 5 x 10 log10(1 + 2^4) an octave into the stop band.
TEST(ChannelVocoder, Bank0OuterBandsAreFiveStageButterworths) {
    // Bilinear Butterworth: |H|^2 = 1 / (1 + r^-4) (high-pass) or 1 / (1 + r^4)
    // (low-pass) per stage, r the ratio of the prewarped frequencies.
    auto expectedDb = [](int band, double hz) {
        const double fc = kelm::ops::vocoder::channelBanks()[0].centreHz[band];
        const double r = std::tan(kelm::dsp::kPi * hz / 48000.0) / std::tan(kelm::dsp::kPi * fc / 48000.0);
        const double r4 = band == 0 ? std::pow(r, 4) : std::pow(r, -4);
        return -50.0 * std::log10(1.0 + r4);
    };
    struct Case { int band; double hz; };
    for (Case c : {Case{0, 140.0}, Case{0, 280.0}, Case{0, 35.0}, Case{15, 5388.0}, Case{15, 2694.0}, Case{15, 12000.0}}) {
        EXPECT_NEAR(bank0GainDb(c.band, c.hz), expectedDb(c.band, c.hz), 0.2) << c.band << " at " << c.hz;
    }
    EXPECT_NEAR(expectedDb(0, 140.0), -15.05, 0.01);
}

TEST(ChannelVocoder, ShapesTheCarrierByTheModulatorsBands) {
    const double fs = 48000;
    auto op = preparedOp("channelVocoder", fs, {{"voiceMode", 1}});
    auto carrier = tstest::noise(48000, 0.3f, 21);
    Signal voice(48000), silent(48000, 0.0f);
    for (int i = 0; i < 48000; ++i) voice[i] = static_cast<float>(0.3 * std::sin(kelm::dsp::kTwoPi * 440.0 * i / fs));
    auto out = op.renderAll(48000, {voice.data(), voice.data(), carrier.data(), carrier.data()}, 128)[0];
    // The output follows the modulator's 440 Hz band: far more energy near 440 Hz than near 4 kHz.
    EXPECT_GT(tstest::magnitudeAt(out, 440, fs, 24000, 48000), 10.0 * tstest::magnitudeAt(out, 4000, fs, 24000, 48000));
    auto op2 = preparedOp("channelVocoder", fs);
    auto quiet = op2.renderAll(48000, {silent.data(), silent.data(), carrier.data(), carrier.data()}, 128)[0];
    EXPECT_LT(tstest::peakAbs(quiet, 24000), 1e-6);
}

TEST(Vocoders, NanContinuousParametersAreIgnored) {
    const char* channel[] = {"mix", "attackMs", "releaseMs", "ripple", "envFloor", "feedthrough", "bandLev3", "noiseColor", "silenceBridge"};
    const char* lpc[] = {"mix", "frameMs", "formantWarp", "preEmphasis", "noiseMix", "smoothMs", "noiseColor", "consonantGain"};
    auto carrier = tstest::noise(9600, 0.3f, 22);
    auto voice = tstest::noise(9600, 0.3f, 23);
    std::vector<const float*> ins{voice.data(), voice.data(), carrier.data(), carrier.data()};
    auto check = [&](const char* key, const char* name) {
        SCOPED_TRACE(testing::Message() << key << " " << name);
        auto plain = preparedOp(key, 48000);
        auto poked = preparedOp(key, 48000, {{name, NAN}});
        EXPECT_EQ(plain.renderAll(9600, ins, 64), poked.renderAll(9600, ins, 64));
    };
    for (const char* name : channel) check("channelVocoder", name);
    for (const char* name : lpc) check("lpcVocoder", name);
}

TEST(LpcVocoder, SilentUntilTheFirstFrameThenFollowsTheCarrier) {
    auto op = preparedOp("lpcVocoder", 48000);
    auto carrier = tstest::noise(9600, 0.3f, 24);
    auto voice = tstest::noise(9600, 0.3f, 25);
    auto out = op.renderAll(9600, {voice.data(), voice.data(), carrier.data(), carrier.data()}, 64);
    // The first model is fitted on the frame's last sample (index 959), which it already voices.
    for (int i = 0; i < 959; ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
    EXPECT_NE(out[0][959], 0.0f);
    EXPECT_GT(tstest::rmsDb(out[0], 2000), -60.0);
    EXPECT_LE(tstest::peakAbs(out[0]), 1.5);
}

// With "smoothMs" the model glides from the previous one from the analysis
// sample on: no jump back 5 ms later. A voice switching from a low to a high
// resonance: right after the second analysis the output is still close to
// what the old model gives, then moves steadily towards the new one.
TEST(LpcVocoder, SmoothingStartsFromThePreviousModelOnTheAnalysisSample) {
    const double fs = 48000;
    auto resonant = [&](double hz, int n, unsigned seed) {
        auto x = tstest::noise(n, 0.2f, seed);
        const double r = 0.99, c = 2 * r * std::cos(kelm::dsp::kTwoPi * hz / fs);
        double y1 = 0, y2 = 0;
        for (auto& v : x) {
            const double y = v + c * y1 - r * r * y2;
            y2 = y1, y1 = y;
            v = static_cast<float>(0.1 * y);
        }
        return x;
    };
    auto low = resonant(300, 960, 26), high = resonant(3000, 960, 27);
    Signal voice(low);
    voice.insert(voice.end(), high.begin(), high.end());
    voice.resize(2880, 0.0f);
    auto carrier = tstest::noise(2880, 0.3f, 28);
    auto render = [&](double smoothMs) {
        auto op = preparedOp("lpcVocoder", fs, {{"smoothMs", smoothMs}});
        return op.renderAll(2880, {voice.data(), voice.data(), carrier.data(), carrier.data()}, 64)[0];
    };
    auto smooth = render(40), hard = render(0);
    // In the first 5 ms after the second analysis (sample 1920) the smoothed
    // output is still the old (low) model: its 300 Hz content exceeds the hard switch's.
    const double smoothLow = tstest::magnitudeAt(smooth, 300, fs, 1920, 2160);
    const double hardLow = tstest::magnitudeAt(hard, 300, fs, 1920, 2160);
    EXPECT_GT(smoothLow, 2.0 * hardLow);
}

TEST(BandVoicing, RatesLagsAndWindowFollowTheSampleRate) {
    struct Case { double fs; int decimation, minLag, maxLag, window; };
    const Case cases[] = {{48000, 6, 20, 160, 160}, {44100, 6, 18, 147, 147}, {96000, 12, 20, 160, 160},
                          {16000, 2, 20, 160, 160}, {8000, 1, 20, 160, 160}, {11025, 1, 28, 200, 221}};
    for (auto c : cases) {
        SCOPED_TRACE(c.fs);
        kelm::ops::vocoder::BandVoicingAnalyser a;
        a.design(c.fs);
        EXPECT_EQ(a.decimation(), c.decimation);
        EXPECT_EQ(a.minLag(), c.minLag);
        EXPECT_EQ(a.maxLag(), c.maxLag);
        EXPECT_EQ(a.window(), c.window);
    }
}

TEST(BandVoicing, TargetsForDcPeriodicAndNoiseModulators) {
    const double fs = 48000;
    auto run = [&](auto signal) {
        kelm::ops::vocoder::BandVoicingAnalyser a;
        a.design(fs);
        a.reset();
        for (int i = 0; i < 24000; ++i) a.step(signal(i));
        a.analyse();
        return a;
    };
    auto dc = run([](int) { return 0.5; });
    EXPECT_EQ(dc.lastLag(), dc.minLag());
    for (double t : dc.targets()) EXPECT_EQ(t, 0.0);
    // A 100 Hz pulse train: lag 80 at 8 kHz, the low band strongly periodic.
    auto pulses = run([](int i) { return i % 480 == 0 ? 1.0 : 0.0; });
    EXPECT_EQ(pulses.lastLag(), 80);
    EXPECT_GT(pulses.targets()[0], 0.8);
    kelm::dsp::LcgRng rng{5};
    auto noise = run([&](int) { return rng.bipolar(); });
    EXPECT_LT(noise.targets()[0], 0.5);
    EXPECT_LT(noise.targets()[3], 0.5);
}

}  // namespace
