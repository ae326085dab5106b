// Meter taps, the tap spectrum and automatic gain, measured through a whole
// runtime built from small documents of mock ops.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/fft.h"
#include "ops/common/helpers.h"
#include "support/mock_ops.h"

namespace {

constexpr double kRate = 48000.0;
// Also the step of automatic gain in the tests below: 512 samples at 48 kHz are about 10.7 ms.
constexpr int kBlock = 512;

// input (buffer 0) -> "att" mockGain (buffer 1) -> output; "tsAutoGain" mockGain
// (buffer 2) hangs off the input so the runtime has the node it writes.
std::string document(const std::string& taps, double attGain = 1.0, const std::string& extraOutputs = "") {
    // `extraOutputs` is spliced in right after att's "out" port, so a non-empty one must begin
    // with a comma. The tsAutoGain node reads att's buffer 1 and writes buffer 2, which the output
    // terminal does not read, so a gain set on it leaves the measured output as it was.
    return R"({"buffers":[0,1,2,3],"nodes":[
      {"id":"att","op":"mockGain","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],
       "outputs":[{"port":"out","bufferIdx":1})" + extraOutputs + R"(],"params":{"gain":)" + std::to_string(attGain) + R"(}},
      {"id":"tsAutoGain","op":"mockGain","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],
       "outputs":[{"port":"out","bufferIdx":2}]},
      {"id":"gr","op":"mockGr","inputs":[{"port":"in","sources":[{"bufferIdx":0}]}],
       "outputs":[{"port":"out","bufferIdx":3},{"port":"gr","bufferIdx":3}]}],
     "terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]},
     "meterTaps":[)" + taps + "]}";
}

class Meters : public testing::Test {
protected:
    // Comes before any render. The ASSERTs return from this helper only, not from the test that
    // calls it.
    void load(const std::string& doc) {
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
        ASSERT_TRUE(rt.prepare(kRate, kBlock, error)) << error;
    }
    // Both inputs must be equally long, as the left one's length sets the block, and callers stay
    // within the kBlock samples prepared for. The output is dropped: these tests look only at what
    // the runtime measured.
    void render(const std::vector<float>& l, const std::vector<float>& r) {
        std::vector<float> outL(l.size()), outR(l.size());
        rt.process(l.data(), r.data(), outL.data(), outR.data(), static_cast<int>(l.size()));
    }
    // Each of the `blocks` rounds is a process call of its own with `n` samples, so n x blocks
    // samples pass in all.
    void renderConstant(float value, int n, int blocks = 1) {
        std::vector<float> x(n, value);
        for (int b = 0; b < blocks; ++b) render(x, x);
    }
    // Reading ends a measuring period: peaks and gain reduction start over, so calling this twice
    // is not the same as calling it once.
    std::vector<tshost::GraphRuntime::MeterOut> drain() {
        std::vector<tshost::GraphRuntime::MeterOut> out;
        rt.drainMeters(out);
        return out;
    }
    tstest::MockRuntime rt;
};

// Forward against a direct DFT and back, in both precisions, for a power of
// two and for a size with other factors.
template <class Sample>
void expectRoundTripMatchesDirectDft(int n, double tolerance) {
    using Complex = std::complex<Sample>;
    kelm::dsp::LcgRng rng{7};
    std::vector<Complex> x(static_cast<std::size_t>(n)), bins(x.size()), back(x.size());
    for (Complex& v : x) v = Complex(static_cast<Sample>(rng.bipolar()), static_cast<Sample>(rng.bipolar()));
    const kelm::dsp::FftPlan<Sample> fft(n);
    fft.forward(x.data(), bins.data());
    // The reference sum is taken in double even for float plans, so its own rounding stays far
    // below the float tolerance. A bin adds up n terms, hence the tolerance times n: 1e-5 x 512
    // allows about 0.005.
    for (int k = 0; k < n; ++k) {
        std::complex<double> sum;
        for (int i = 0; i < n; ++i)
            sum += std::complex<double>(x[i]) * std::polar(1.0, -kelm::dsp::kTwoPi * k * i / n);
        EXPECT_NEAR(std::abs(std::complex<double>(bins[k]) - sum), 0.0, tolerance * n) << n << " bin " << k;
    }
    // Neither direction scales, so a round trip comes back n times too large and is divided by n
    // before comparing.
    fft.inverse(bins.data(), back.data());
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(std::abs(std::complex<double>(back[i]) / double(n) - std::complex<double>(x[i])), 0.0, tolerance)
            << n << " sample " << i;
}

TEST(Fft, ForwardMatchesADirectDftAndInverseRestoresTheInput) {
    for (int n : {64, 512, 48}) {
        expectRoundTripMatchesDirectDft<float>(n, 1e-5);
        expectRoundTripMatchesDirectDft<double>(n, 1e-13);
    }
}

TEST_F(Meters, ConstantHalfReadsPeakAndRmsOfOneHalfAndSecondDrainKeepsRms) {
    load(document(R"({"key":"out","node":"att"})"));
    renderConstant(0.5f, 300);
    auto first = drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(*first[0].key, "out");
    EXPECT_FLOAT_EQ(first[0].peakL, 0.5f);
    EXPECT_FLOAT_EQ(first[0].peakR, 0.5f);
    EXPECT_FLOAT_EQ(first[0].rmsL, 0.5f);
    EXPECT_FLOAT_EQ(first[0].rmsR, 0.5f);
    EXPECT_EQ(first[0].grL, 0.0f);

    // No audio ran between the two drains: the peaks have restarted at 0, while RMS, with no new
    // samples to average, keeps its last reading.
    auto second = drain();
    EXPECT_EQ(second[0].peakL, 0.0f);
    EXPECT_EQ(second[0].peakR, 0.0f);
    EXPECT_FLOAT_EQ(second[0].rmsL, 0.5f);
}

// Were the first block still counted, the mean power would be (1 + 0.0625) / 2 and the RMS about
// 0.73 instead of 0.25.
TEST_F(Meters, RmsCoversOnlyTheTimeSinceTheLastDrain) {
    load(document(R"({"key":"out","node":"att"})"));
    renderConstant(1.0f, 512);
    drain();
    renderConstant(0.25f, 512);
    auto reading = drain();
    EXPECT_FLOAT_EQ(reading[0].rmsL, 0.25f);
    EXPECT_FLOAT_EQ(reading[0].peakL, 0.25f);
}

TEST_F(Meters, NonFiniteSamplesAreLeftOutOfPeakAndRms) {
    load(document(R"({"key":"out","node":"att"})"));
    std::vector<float> l(64, 0.5f), r(64, 0.5f);
    l[3] = std::numeric_limits<float>::quiet_NaN();
    l[9] = std::numeric_limits<float>::infinity();
    r[5] = -std::numeric_limits<float>::infinity();
    render(l, r);
    auto reading = drain();
    EXPECT_FLOAT_EQ(reading[0].peakL, 0.5f);
    EXPECT_FLOAT_EQ(reading[0].peakR, 0.5f);
    EXPECT_TRUE(std::isfinite(reading[0].rmsL));
    EXPECT_TRUE(std::isfinite(reading[0].rmsR));
    // The two bad samples add no power but still count in the length: 62 samples of 0.25 over 64
    // give an RMS of about 0.492, not 0.5.
    EXPECT_NEAR(reading[0].rmsL, 0.5f * std::sqrt(62.0f / 64.0f), 1e-6);
}

TEST_F(Meters, GainReductionIsTheLowestSourceSampleAndRestartsAtDrain) {
    load(document(R"({"key":"out","node":"att","grNodes":[{"node":"gr"}]})"));
    renderConstant(0.1f, 64);
    auto reading = drain();
    EXPECT_EQ(reading[0].grL, -1.0f);
    EXPECT_EQ(reading[0].grR, -1.0f);
    // With nothing rendered since the last drain the reading is back at 0, which stands for no
    // reduction.
    EXPECT_EQ(drain()[0].grL, 0.0f);
}

TEST_F(Meters, GainReductionSourceOutsideThePoolIsSkipped) {
    // "gr" is not a port of mockGain, so prepare ignores it, but the tap keeps buffer 99.
    load(document(R"({"key":"out","node":"att","grNodes":[{"node":"att"}]})", 1.0,
                  R"(,{"port":"gr","bufferIdx":99})"));
    // The pool holds buffers 0 to 3. Unless the tap really kept 99, the reading of 0 below would
    // not show that such a buffer is skipped.
    ASSERT_EQ(rt.meterTaps[0]->grBuffers, std::vector<int>{99});
    renderConstant(0.5f, 64);
    EXPECT_EQ(drain()[0].grL, 0.0f);
}

TEST_F(Meters, SpectrumBecomesValidAfterExactly512Samples) {
    load(document(R"({"key":"out","node":"att"})"));
    float bins[256];
    renderConstant(0.5f, 511);
    EXPECT_FALSE(rt.readSpectrum("out", bins, 256));
    // A null buffer with a count of 0 only asks whether a spectrum is ready.
    EXPECT_FALSE(rt.readSpectrum("out", nullptr, 0));
    renderConstant(0.5f, 1);
    EXPECT_TRUE(rt.readSpectrum("out", nullptr, 0));
    // The 7s mark what was not written: with room for 1000 values only 256 are filled, half the
    // 512-sample window.
    std::vector<float> big(1000, 7.0f);
    EXPECT_TRUE(rt.readSpectrum("out", big.data(), 1000));
    EXPECT_NE(big[255], 7.0f);
    EXPECT_EQ(big[256], 7.0f);
    EXPECT_FALSE(rt.readSpectrum("nope", big.data(), 10));
}

TEST_F(Meters, SineCentredOnABinPeaksThereAtItsLevelInDb) {
    struct Case {
        int bin;
        float amplitude;
        double expectDb;
    };
    for (const Case& c : {Case{32, 1.0f, 0.0}, Case{32, 0.5f, -6.02}, Case{100, 0.1f, -20.0}}) {
        SCOPED_TRACE(c.bin);
        // A new runtime for each case, so the window holds nothing of the sine before it.
        tstest::MockRuntime fresh;
        std::string error;
        ASSERT_TRUE(fresh.loadPcofText(document(R"({"key":"out","node":"att"})"), error));
        ASSERT_TRUE(fresh.prepare(kRate, kBlock, error));
        std::vector<float> x(512), out(512);
        // A whole number of cycles fits the 512 samples (bin 32 is 3000 Hz), so the tone sits
        // exactly on its bin. Full scale reads 0 dB, and half of it 20 log10(0.5) = -6.02 dB.
        for (int i = 0; i < 512; ++i)
            x[i] = c.amplitude * static_cast<float>(std::sin(kelm::dsp::kTwoPi * c.bin * i / 512.0));
        fresh.process(x.data(), x.data(), out.data(), out.data(), 512);
        float bins[256];
        ASSERT_TRUE(fresh.readSpectrum("out", bins, 256));
        int peak = 0;
        for (int k = 1; k < 256; ++k)
            if (bins[k] > bins[peak]) peak = k;
        EXPECT_EQ(peak, c.bin);
        EXPECT_NEAR(bins[peak], c.expectDb, 0.1);
        // Five bins away is clear of the Hann main lobe, which reaches two bins to either side.
        EXPECT_LT(bins[c.bin + 5], c.expectDb - 60.0);  // Hann sidelobes far down
    }
}

// ---------------------------------------------------------------- automatic gain

constexpr const char* kAutoGainTaps = R"({"key":"tsIn","terminal":"in"},{"key":"out","node":"att"})";

TEST_F(Meters, SwitchingOnJumpsToTheTargetOfASixDbMismatch) {
    load(document(kAutoGainTaps, 0.5));  // output power a quarter of the input
    rt.setAutoGainEnabled(true);
    renderConstant(0.5f, kBlock);
    // Four times the power is 10 log10(4) = 6.0206 dB, reached within the first block instead of
    // gliding there.
    EXPECT_NEAR(rt.autoGainDb.load(), 6.0206, 1e-3);
    // The gain must also arrive at the node as a parameter. rfind with position 0 tests how the
    // entry begins, so further digits do not matter.
    EXPECT_NE(std::find_if(tstest::callLog().begin(), tstest::callLog().end(),
                           [](const std::string& s) { return s.rfind("set gainDb=6.02", 0) == 0; }),
              tstest::callLog().end());

    rt.setAutoGainEnabled(false);
    renderConstant(0.5f, kBlock);
    EXPECT_EQ(rt.autoGainDb.load(), 0.0f);
}

TEST_F(Meters, RestoredGainFollowsAtOneDbPerSecondAndStopsInTheDeadBand) {
    load(document(kAutoGainTaps, 0.5));
    // Restoring starts from the given 0 dB and glides, where switching on would jump: one block at
    // 1 dB per second adds 512 / 48000, about 0.0107 dB.
    rt.restoreAutoGain(true, 0.0f);
    renderConstant(0.5f, kBlock);
    EXPECT_NEAR(rt.autoGainDb.load(), kBlock / kRate, 1e-6);
    renderConstant(0.5f, kBlock, 600);  // 6.4 s, longer than the 5.3 dB climb takes
    const float settled = rt.autoGainDb.load();
    // The climb stops once it is within 0.75 dB of the target, at about 5.27 dB; the tolerance
    // allows for one block's step.
    EXPECT_NEAR(settled, 6.0206 - 0.75, kBlock / kRate + 1e-4);
    // Another 0.21 s would add 0.21 dB if the gain were still climbing, so exact equality shows
    // that it rests.
    renderConstant(0.5f, kBlock, 20);
    EXPECT_EQ(rt.autoGainDb.load(), settled);
}

TEST_F(Meters, TargetIsLimitedToTwelveDb) {
    load(document(kAutoGainTaps, 0.1));  // 20 dB down
    rt.setAutoGainEnabled(true);
    renderConstant(0.5f, kBlock);
    EXPECT_FLOAT_EQ(rt.autoGainDb.load(), 12.0f);
}

TEST_F(Meters, TapsKeyedWithHashOrTsInNeverCountAsTheOutput) {
    // The side tap sits on the same att node at half gain, so it would call for 6 dB if its key
    // counted as the output.
    load(document(R"({"key":"tsIn","terminal":"in"},{"key":"out#side","node":"att"})", 0.5));
    rt.setAutoGainEnabled(true);
    renderConstant(0.5f, kBlock, 4);
    EXPECT_EQ(rt.autoGainDb.load(), 0.0f);
    EXPECT_TRUE(rt.autoGainChanged.load());  // kept raised until both powers exist
}

}  // namespace
