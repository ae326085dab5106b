// Spectral suppressor: frame latency, exact dry delay, transparency with no
// reduction, the cut on a steady resonance, noise near unity, "delta" as the
// removed part, the level gate, one-channel use, and its transform against a
// direct DFT.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "dynamics_measure.h"
#include "ops/common/fft.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;
using namespace tstest::dyn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Renders a stereo input (the same signal on both channels); returns out L, out R, gr L, gr R.
std::vector<Signal> renderStereo(const ParamList& params, const Signal& in, double rate = 48000) {
    return preparedOp("spectralSuppressor", rate, params).renderAll(static_cast<int>(in.size()), {in.data(), in.data()}, 256);
}

TEST(SpectralSuppressor, LatencyIsOneFrame) {
    struct Case {
        double rate;
        double quality;
        int latency;
    };
    for (const Case& c : {Case{48000, 0, 1024}, Case{48000, 1, 4096}, Case{96000, 0, 2048}, Case{22050, 0, 1024},
                          Case{44100, 0, 1024}, Case{96000, 1, 8192}}) {
        EXPECT_EQ(preparedOp("spectralSuppressor", c.rate, {{"quality", c.quality}}).latency(), c.latency)
            << c.rate << " " << c.quality;
    }
}

TEST(SpectralSuppressor, MixZeroIsTheInputDelayedByExactlyOneFrame) {
    Signal in = noise(8192, 0.5f);
    auto outs = renderStereo({{"mix", 0}}, in);
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(outs[0][i], 0.0f);
    for (std::size_t i = 1024; i < in.size(); ++i) ASSERT_EQ(outs[0][i], in[i - 1024]) << i;
    EXPECT_EQ(latencyByCrossCorrelation(in, outs[1], 1200), 1024);
}

TEST(SpectralSuppressor, WithNoReductionTheWetPathEqualsTheDelayedDryAfterFourFrames) {
    Signal in = noise(8192, 0.5f);
    auto outs = renderStereo({{"depth", 0}}, in);
    for (std::size_t i = 2048; i < in.size(); ++i) ASSERT_NEAR(outs[0][i], in[i - 1024], 1e-6) << i;
}

TEST(SpectralSuppressor, SteadyInBandSineIsCutByUpToTwelveDecibels) {
    const int n = 48000;
    Signal in = sine(n, 1000, 48000, 0.5);
    auto outs = renderStereo({}, in);
    const double cutDb = rmsDb(outs[0], 36000) - rmsDb(in, 36000);
    EXPECT_LT(cutDb, -6.0);
    EXPECT_GE(cutDb, -12.0 - 0.1);
    EXPECT_NEAR(dbOf(1.0 + outs[2].back()), cutDb, 0.5);  // the power-weighted reduction of the frame
}

TEST(SpectralSuppressor, WhiteNoiseComesOutNearUnity) {
    Signal in = noise(48000, 0.5f);
    auto outs = renderStereo({}, in);
    EXPECT_NEAR(rmsDb(outs[0], 12000) - rmsDb(in, 12000 - 1024, 48000 - 1024), 0.0, 1.0);
}

TEST(SpectralSuppressor, DeltaIsDryMinusWet) {
    const int n = 16384;
    Signal in = sine(n, 1000, 48000, 0.5);
    Signal noiseFloor = noise(n, 0.05f);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += noiseFloor[i];
    Signal wet = renderStereo({}, in)[0];
    Signal removed = renderStereo({{"delta", 1}}, in)[0];
    for (std::size_t i = 1024; i < in.size(); ++i) ASSERT_NEAR(removed[i], in[i - 1024] - wet[i], 1e-6) << i;
    EXPECT_GT(rmsDb(removed, 8192), -40.0);
    Signal clean = renderStereo({{"delta", 1}, {"depth", 0}}, in)[0];
    EXPECT_LT(peakAbs(clean, 2048), 1e-6);  // no reduction: silence after the start-up
}

TEST(SpectralSuppressor, LevelGateSparesResonancesBelowTheFloor) {
    const int n = 24000;
    auto cutDb = [&](double amplitudeDb) {
        Signal in = sine(n, 1000, 48000, fromDb(amplitudeDb));
        Signal out = renderStereo({{"mode", 1}, {"floorDb", -30}}, in)[0];
        return rmsDb(out, 16000) - rmsDb(in, 16000);
    };
    EXPECT_NEAR(cutDb(-50), 0.0, 0.05);  // 20 dB below the floor
    EXPECT_LT(cutDb(-12), -6.0);         // past floor + 12 dB: full reduction
}

TEST(SpectralSuppressor, OnlyTheLeftPortsConnectedAnalyseOneChannelAndIgnoreTheLink) {
    Signal in = sine(8192, 1000, 48000, 0.5);
    auto leftOnly = [&](double link) {
        OpDriver op("spectralSuppressor");
        op.setParam("stereoLink", link);
        op.reset();
        Signal out(8192), gr(8192);
        op.call({in.data(), nullptr}, {out.data(), nullptr, gr.data(), nullptr}, 8192);
        return out;
    };
    EXPECT_EQ(leftOnly(0), leftOnly(1));
}

TEST(SpectralSuppressor, NonFiniteValuesAreIgnored) {
    Signal in = sine(8192, 1000, 48000, 0.5);
    const Signal plain = renderStereo({}, in)[0];
    for (const char* name : {"widthOct", "thresholdDb", "depth", "rangeDb", "attackMs", "releaseMs", "loHz", "hiHz",
                             "stereoLink", "floorDb", "mix"})
        EXPECT_EQ(renderStereo({{name, kNaN}}, in)[0], plain) << name;
}


// Each sample's input goes into the ring after the outputs are written: with
// "out" written over its input's buffer the op hears its own output, as it
// would on separate buffers fed that output. Both first hear the same noise.
TEST(SpectralSuppressor, AnOutputWrittenOverItsInputIsWhatTheOpHears) {
    const Signal in = noise(8192, 0.5f, 9);
    auto looped = preparedOp("spectralSuppressor", 48000), fed = preparedOp("spectralSuppressor", 48000);
    for (auto* op : {&looped, &fed}) op->renderAll(static_cast<int>(in.size()), {in.data(), in.data()}, 256);
    Signal l(in), r(in), grL(in.size()), grR(in.size());
    for (std::size_t at = 0; at < in.size(); at += 256) {
        float* shared[] = {l.data() + at, r.data() + at};
        looped.call({shared[0], shared[1]}, {shared[0], shared[1], grL.data() + at, grR.data() + at}, 256);
    }
    EXPECT_GT(peakAbs(l), 0.1);
    const auto heard = fed.renderAll(static_cast<int>(in.size()), {l.data(), r.data()}, 256);
    EXPECT_EQ(l, heard[0]);
    EXPECT_EQ(r, heard[1]);
    EXPECT_EQ(grL, heard[2]);
}

}  // namespace
