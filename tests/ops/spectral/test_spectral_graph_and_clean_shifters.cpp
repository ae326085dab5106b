// The phase vocoder inside a graph, the clean shifters' delay and level,
// "pitchFormant"'s wet lag, and the stability
// sweep over every op here: non-finite and huge inputs, silence.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using tstest::preparedOp;
using Signal = std::vector<float>;

Signal sine(int n, double hz, double fs, double amp = 0.5) {
    Signal s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s[i] = static_cast<float>(amp * std::sin(kelm::dsp::kTwoPi * hz * i / fs));
    return s;
}

TEST(SpectralGraph, FftPhaseVocoderIfftReportsAndLagsThreeFrames) {
    const int n = 256;
    // The three nodes share one size, since the spectrum frames passed between them have to agree
    // in length.
    const std::string params = R"({"size":256})";
    const std::string doc = graph(
        6,
        node("f", "fft", in("in", src(0)), out("real", 1) + "," + out("imag", 2), params) + "," +
            node("pv", "phaseVocoder", in("real", src(1)) + "," + in("imag", src(2)), out("real", 3) + "," + out("imag", 4), params) + "," +
            node("i", "ifft", in("real", src(3)) + "," + in("imag", src(4)), out("out", 5), params),
        src(5));
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
    ASSERT_TRUE(rt.prepare(48000, 128, error)) << error;
    // Three frames of 256 make 768 samples, and the audio check below uses the same figure, so
    // report and real lag are tied together.
    EXPECT_EQ(rt.latency, 3 * n);
    auto x = tstest::noise(8 * n, 0.25f, 11);
    Signal left(x.size()), right(x.size());
    {
        // The process calls stay within the lifetime of this scope object, while loading and
        // preparing, which may fail with an error, come before it.
        tshost::AudioThreadScope audio;
        for (std::size_t off = 0; off < x.size(); off += 128)
            rt.process(x.data() + off, x.data() + off, left.data() + off, right.data() + off, 128);
    }
    // The first 768 outputs precede the delayed signal and are skipped. From there on, each sample
    // has to be twice the input of 768 samples earlier, which shows that the vocoder leaves the
    // signal unchanged at its default settings.
    for (std::size_t t = 3 * n; t < x.size(); ++t) ASSERT_NEAR(left[t], 2.0f * x[t - 3 * n], 1e-4) << t;
}

TEST(CleanPitchShifters, MixZeroIsTheInput1025SamplesLate) {
    for (const char* key : {"cleanPitchShiftMono", "cleanPitchShiftStereo"}) {
        SCOPED_TRACE(key);
        auto op = preparedOp(key, 48000, {{"mix", 0.0}});
        EXPECT_EQ(op.latency(), 1025);
        auto in = tstest::noise(4096, 0.5f, 12);
        std::vector<const float*> ins{in.data()};
        // The stereo op takes a second input pointer; the same noise feeds both, and only the
        // first output is examined.
        if (op.inputCount() == 2) ins.push_back(in.data());
        auto out = op.renderAll(4096, ins, 64)[0];
        // Compared for equality, not closeness: the dry path may only delay, with no rounding from
        // the spectral side.
        for (int t = 1025; t < 4096; ++t) ASSERT_EQ(out[t], in[t - 1025]);
    }
}

// The mended normalisation: a steady sine at pitch 0 within +-0.6 dB of unity
// in every 64-sample stretch (the window product no longer flutters per hop).
TEST(CleanPitchShifters, UnityPitchKeepsTheLevelOfASteadySine) {
    for (double hz : {220.0, 1000.0, 3000.0}) {
        SCOPED_TRACE(hz);
        auto op = preparedOp("cleanPitchShiftMono", 48000);
        auto in = sine(24000, hz, 48000);
        auto out = op.render(24000, {in.data()}, 128);
        // Starts at 8192, well past the 1025-sample delay, so the fade-in is not measured. Windows
        // of 256 samples move on by 64 and so overlap, which catches a level ripple shorter than
        // one window.
        for (int from = 8192; from + 256 <= 24000; from += 64) {
            // The input window is moved back by the delay. At 220 Hz one period is about 218
            // samples, so 256 samples are not a whole number of periods and the RMS depends on
            // phase; unaligned windows would differ even at unity gain.
            const double gainDb = tstest::rmsDb(out, from, from + 256) - tstest::rmsDb(in, from - 1025, from - 1025 + 256);
            ASSERT_NEAR(gainDb, 0.0, 0.6) << from;
        }
    }
}

TEST(CleanPitchShifters, StereoKeepsIdenticalChannelsIdenticalAndSilenceSilent) {
    auto op = preparedOp("cleanPitchShiftStereo", 48000, {{"pitch", 7}});
    auto in = sine(12000, 440, 48000);
    auto both = op.renderAll(12000, {in.data(), in.data()}, 128);
    EXPECT_EQ(both[0], both[1]);
    // A second op, because the first still holds the tail of the sine in both channels.
    auto op2 = preparedOp("cleanPitchShiftStereo", 48000, {{"pitch", 7}});
    Signal silent(12000, 0.0f);
    auto one = op2.renderAll(12000, {in.data(), silent.data()}, 128);
    // Exactly zero, so nothing may leak from the left channel into the right one.
    EXPECT_EQ(tstest::peakAbs(one[1]), 0.0);
    // The input sine of amplitude 0.5 has an RMS near -9 dB, so this only asks that the shifted
    // channel is really sounding.
    EXPECT_GT(tstest::rmsDb(one[0], 6000), -20.0);
}

TEST(PitchFormant, UnityPitchLagsByThe3583SamplesItsFramingGives) {
    auto op = preparedOp("pitchFormant", 48000);
    // The op reports 2048, while the lag measured below is 3583; the two figures are pinned
    // separately.
    EXPECT_EQ(op.latency(), 2048);
    auto in = tstest::noise(12000, 0.5f, 13);
    auto out = op.render(12000, {in.data()}, 64);
    double best = -1;
    int bestLag = 0;
    // Tries each lag with a normalised correlation, so the winner does not depend on level. With t
    // starting at 8000 and lags up to 3700, the input index never falls below 4300.
    for (int lag = 3500; lag <= 3700; ++lag) {
        double xy = 0, yy = 0, xx = 0;
        for (int t = 8000; t < 12000; ++t) xy += double(out[t]) * in[t - lag], yy += double(out[t]) * out[t], xx += double(in[t - lag]) * in[t - lag];
        // The tiny term keeps the division defined when either signal is silent.
        const double r = xy / std::sqrt(xx * yy + 1e-30);
        if (r > best) best = r, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 3583);
    EXPECT_GT(best, 0.99);
}

// Every op here under hostile input: NaN, infinities and huge values for a
// while, then noise and silence: outputs finite, and silence in gives
// silence out once the ops have flushed.
TEST(SpectralStability, HostileInputsLeaveOutputsFiniteAndSilenceSilent) {
    const char* keys[] = {"fft", "ifft", "stft", "istft", "phaseVocoder", "cleanPitchShiftMono", "cleanPitchShiftStereo",
                          "pitchShift", "wsolaPitchShift", "granularPitchShifter", "microDetune", "pitchFormant",
                          "channelVocoder", "lpc", "warpedLPC", "lpcVocoder"};
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        for (const char* key : keys) {
            SCOPED_TRACE(testing::Message() << key << " at " << fs);
            auto op = preparedOp(key, fs, {{"size", 256}});
            const int n = 512;
            Signal hostile(n);
            // Cycles through NaN, infinity and -1e30, so each block of 64 holds all three kinds.
            for (int i = 0; i < n; ++i) hostile[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? INFINITY : -1e30f);
            auto noise = tstest::noise(n, 0.5f, 14);
            Signal silence(n, 0.0f);
            // The same buffer is repeated for as many inputs as the op has, which lets ops of any
            // input count share this loop.
            std::vector<const float*> hostileIn(op.inputCount(), hostile.data()), noiseIn(op.inputCount(), noise.data()),
                silentIn(op.inputCount(), silence.data());
            // The output of this render is not checked; its purpose is to load the op's state with
            // bad values.
            op.renderAll(n, hostileIn, 64);
            // The first 12 of 24 noise blocks are exempt, which gives the op 12 * 512 = 6144
            // samples to push out the bad values.
            bool finite = true;
            // A non-finite sample may pass through once (a frame or a grain late), never stick.
            for (int b = 0; b < 24; ++b)
                for (auto& o : op.renderAll(n, noiseIn, 64)) finite = finite && (b < 12 || tstest::allFinite(o));
            EXPECT_TRUE(finite);
            // Peak over the last 8 of 64 silent blocks, so 56 * 512 = 28672 samples, about 0.6 s
            // at 48 kHz, pass before silence is required.
            double tail = 0;
            for (int b = 0; b < 64; ++b)
                for (auto& o : op.renderAll(n, silentIn, 64))
                    if (b >= 56) tail = std::max(tail, tstest::peakAbs(o));
            EXPECT_LT(tail, 1e-6);
        }
    }
}

}  // namespace
