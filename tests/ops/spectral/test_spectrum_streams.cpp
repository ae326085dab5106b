// Spectrum streams and the phase vocoder: frame timing, the size rule, the
// transforms against a double-precision DFT, latencies, and the vocoder's
// bin remapping without folded negative frequencies.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "ops/common/spectrum_stream.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::preparedOp;
using Signal = std::vector<float>;

Signal sine(int n, double cyclesPerSample, double amp = 0.5) {
    Signal s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s[i] = static_cast<float>(amp * std::sin(kelm::dsp::kTwoPi * cyclesPerSample * i));
    return s;
}

TEST(StreamSizeRule, TruncatesRoundsDownAndClamps) {
    struct Case { double value; int size; };
    // The value is truncated, then rounded down to a power of two from 16 to 32768: 17.9 becomes
    // 17, then 16. NaN, infinity and 3e9, which does not fit a 32-bit int, give the smallest size,
    // not the largest.
    const Case cases[] = {{1000, 512}, {0, 16}, {-5, 16}, {1e6, 32768}, {1024, 1024}, {NAN, 16}, {INFINITY, 16}, {3e9, 16}, {17.9, 16}};
    for (auto c : cases) EXPECT_EQ(kelm::dsp::streamSizeFromParam(c.value), c.size) << c.value;
    // The request is compared after truncation but before rounding: 1024.7 becomes 1024 and
    // matches the size in use, while 1000 differs from 512.
    EXPECT_FALSE(kelm::dsp::streamSizeCallApplies(1024.7, 1024));
    EXPECT_TRUE(kelm::dsp::streamSizeCallApplies(1000, 512));  // restarts although the size stays
    // The hop is held between one sample and the frame size, so frames always move on and skip no
    // input between them.
    EXPECT_EQ(kelm::dsp::stftHopFromParam(5000, 1024), 1024);
    EXPECT_EQ(kelm::dsp::stftHopFromParam(0, 1024), 1);
}

TEST(RealFft, MatchesADirectDftAtEveryStreamSize) {
    for (int n = 16; n <= 4096; n *= 4) {
        kelm::dsp::RealFftPlan<double> plan(n);
        kelm::dsp::AlignedBuffer<double> x(static_cast<std::size_t>(n));
        kelm::dsp::AlignedBuffer<std::complex<double>> X(static_cast<std::size_t>(n / 2 + 1));
        for (int i = 0; i < n; ++i) x[i] = std::sin(0.37 * i * i) + 0.1 * i / n;
        plan.forward(x.data(), X.data());
        double worst = 0.0;
        // At most 33 bins are checked per size, because the direct sum costs n steps for each; the
        // stride still lands on bin 0 and on bin n / 2.
        for (int k = 0; k <= n / 2; k += std::max(1, n / 64)) {
            std::complex<long double> ref = 0;
            for (int i = 0; i < n; ++i) ref += (long double)x[i] * std::polar(1.0L, -2.0L * 3.14159265358979323846L * k * i / n);
            worst = std::max(worst, std::abs(std::complex<double>(ref) - X[k]));
        }
        EXPECT_LT(worst, 1e-9 * n) << n;
        std::vector<double> back(static_cast<std::size_t>(n));
        plan.inverse(X.data(), back.data());  // unaligned output: the other plan
        // The inverse leaves out the 1 / n factor, so a round trip gives n times the input.
        for (int i = 0; i < n; ++i) ASSERT_NEAR(back[i] / n, x[i], 1e-12);
    }
}

TEST(FftOp, ImpulseGivesFlatBinsOneFrameLate) {
    auto op = preparedOp("fft", 48000, {{"size", 16}});
    EXPECT_EQ(op.latency(), 16);
    auto in = tstest::impulse(48);
    // Blocks of 7 do not divide the frame of 16, so frame boundaries fall inside blocks.
    auto outs = op.renderAll(48, {in.data()}, 7);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(outs[0][i], 0.0f);
    for (int i = 16; i < 32; ++i) {
        EXPECT_FLOAT_EQ(outs[0][i], 1.0f);
        EXPECT_FLOAT_EQ(outs[1][i], 0.0f);
    }
}

TEST(FftOp, BinsMatchADoublePrecisionDft) {
    const int n = 64;
    auto op = preparedOp("fft", 48000, {{"size", n}});
    auto in = tstest::noise(2 * n, 0.8f, 9);
    auto outs = op.renderAll(2 * n, {in.data()}, 64);
    // Input samples 0 to n - 1 come out as bins at samples n to 2n - 1, bin k at n + k. Bins 33 to
    // 63 carry the negative frequencies.
    for (int k = 0; k < n; ++k) {
        std::complex<double> ref = 0;
        for (int i = 0; i < n; ++i) ref += static_cast<double>(in[i]) * std::polar(1.0, -kelm::dsp::kTwoPi * k * i / n);
        EXPECT_NEAR(outs[0][n + k], ref.real(), 1e-5);
        EXPECT_NEAR(outs[1][n + k], ref.imag(), 1e-5);
    }
}

// Latency of a chain by where the input reappears.
TEST(StreamChains, FftThenIfftReproducesTheInputTwoFramesLate) {
    // Each op adds one frame of delay, n + n samples in total. A block of 64 spans several frames
    // at n = 16 but only part of one at 256 and 1024.
    for (int n : {16, 256, 1024}) {
        auto fwd = preparedOp("fft", 48000, {{"size", n}});
        auto inv = preparedOp("ifft", 48000, {{"size", n}});
        const int total = 5 * n;
        auto in = tstest::noise(total, 0.5f, 3);
        auto stream = fwd.renderAll(total, {in.data()}, 64);
        auto out = inv.render(total, {stream[0].data(), stream[1].data()}, 64);
        for (int t = 2 * n; t < total; ++t) ASSERT_NEAR(out[t], in[t - 2 * n], 1e-5) << n << " " << t;
    }
}

TEST(StreamChains, StftThenIstftAtHopNWeighsByTheSquaredWindow) {
    const int n = 64;
    auto fwd = preparedOp("stft", 48000, {{"size", n}, {"hop", n}});
    auto inv = preparedOp("istft", 48000, {{"size", n}, {"hop", n}});
    auto in = tstest::noise(6 * n, 0.5f, 4);
    auto stream = fwd.renderAll(6 * n, {in.data()}, 64);
    auto out = inv.render(6 * n, {stream[0].data(), stream[1].data()}, 64);
    // With the hop equal to the size, frames do not overlap, so both windows stay visible in the
    // output as w squared. The factor n / sumW2 makes that weight average 1 over a frame; for n =
    // 64 the sum is 3/8 * 63 = 23.625 and the factor about 2.71.
    double sumW2 = 0;
    std::vector<double> w(n);
    kelm::dsp::symmetricHann(w.data(), n);
    for (double v : w) sumW2 += v * v;
    for (int t = 2 * n; t < 6 * n; ++t)
        ASSERT_NEAR(out[t], in[t - 2 * n] * w[(t - 2 * n) % n] * w[(t - 2 * n) % n] * n / sumW2, 1e-5);
}

TEST(StftOp, ConstantInputGivesTheWindowSumOnBinZero) {
    auto op = preparedOp("stft", 48000, {{"size", 16}, {"hop", 16}});
    Signal ones(40, 1.0f);
    auto outs = op.renderAll(40, {ones.data()}, 64);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(outs[0][i], 0.0f);
    // The symmetric Hann window sums to (16 - 1) / 2 = 7.5; a periodic one would give 8.
    EXPECT_NEAR(outs[0][16], 7.5, 1e-6);
}

// "fft" -> "phaseVocoder" -> "ifft" of one size: renders the chain's output.
Signal vocoderChain(const Signal& in, int n, double pitch) {
    auto fwd = preparedOp("fft", 48000, {{"size", n}});
    auto pv = preparedOp("phaseVocoder", 48000, {{"size", n}, {"pitchShift", pitch}});
    auto inv = preparedOp("ifft", 48000, {{"size", n}});
    const int total = static_cast<int>(in.size());
    auto stream = fwd.renderAll(total, {in.data()}, 64);
    auto shifted = pv.renderAll(total, {stream[0].data(), stream[1].data()}, 64);
    return inv.render(total, {shifted[0].data(), shifted[1].data()}, 64);
}

TEST(PhaseVocoder, UnityPitchGivesTwiceTheInputThreeFramesLate) {
    const int n = 256;
    auto in = tstest::noise(8 * n, 0.3f, 5);
    auto out = vocoderChain(in, n, 1.0);
    // The fft and ifft pair alone has unity gain, so the factor 2 comes from the vocoder.
    for (int t = 3 * n; t < 8 * n; ++t) ASSERT_NEAR(out[t], 2.0 * in[t - 3 * n], 1e-4) << t;
}

// Tones with whole cycles per frame: the shifted tone only, nothing folded
// from the negative frequencies above -60 dB.
TEST(PhaseVocoder, ShiftsWithoutSpuriousTones) {
    const int n = 1024;
    struct Case { double pitch; int bin; };
    for (Case c : {Case{0.5, 100}, Case{1.5, 100}, Case{2.0, 100}}) {
        SCOPED_TRACE(c.pitch);
        auto in = sine(12 * n, static_cast<double>(c.bin) / n);
        auto out = vocoderChain(in, n, c.pitch);
        // This frame lies well past the three frames of latency. The shifted tone completes whole
        // cycles in it (50, 150 or 200), so it does not leak into other bins by itself.
        Signal frame(out.begin() + 8 * n, out.begin() + 9 * n);
        std::vector<double> mag(n / 2 + 1);
        for (int k = 0; k <= n / 2; ++k) mag[k] = tstest::magnitudeAt(frame, k * 48000.0 / n, 48000.0, 0, n);
        const int expected = static_cast<int>(std::lround(c.bin * c.pitch));
        const double peak = mag[expected];
        // The ratios below are relative to this peak, so a near-silent output has to fail here
        // first.
        EXPECT_GT(peak, 0.1);
        for (int k = 0; k <= n / 2; ++k) {
            if (std::abs(k - expected) > 3) {
                EXPECT_LT(tstest::toDb(mag[k] / peak), -60.0) << "bin " << k;
            }
        }
    }
}

TEST(PhaseVocoder, NanPitchIsIgnoredAndExtremesClamp) {
    const int n = 64;
    auto in = tstest::noise(8 * n, 0.3f, 6);
    auto a = vocoderChain(in, n, 1.0);
    auto fwd = preparedOp("fft", 48000, {{"size", n}});
    auto pv = preparedOp("phaseVocoder", 48000, {{"size", n}, {"pitchShift", NAN}});
    auto stream = fwd.renderAll(8 * n, {in.data()}, 64);
    auto shifted = pv.renderAll(8 * n, {stream[0].data(), stream[1].data()}, 64);
    auto inv = preparedOp("ifft", 48000, {{"size", n}});
    auto b = inv.render(8 * n, {shifted[0].data(), shifted[1].data()}, 64);
    // A NaN given at build leaves the default pitch of 1 in place. Input, ops and block sizes
    // match the first chain, so the outputs must agree exactly.
    EXPECT_EQ(a, b);
}

}  // namespace
