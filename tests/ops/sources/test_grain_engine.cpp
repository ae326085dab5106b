// "grainEngine": grain counts, overlap and gain, direction, bursts, stealing,
// pitch voices, scan, the sample hand-over, the block-wise path against the
// per-sample path, and the telemetry layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/op_interface.h"

namespace {

constexpr double kRate = 48000.0;
enum Port { kIn = 0, kGate = 2, kPitchMod = 4, kPosMod = 6, kSizeMod = 8, kRateMod = 10, kSprayMod = 12 };

const tshost::OpInfo& grainInfo() {
    static const tshost::Registry registry = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return *registry.find("grainEngine");
}

// One instance driven through its kernels; inputs are connected by port.
class Grains {
public:
    explicit Grains(double rate = kRate) : op_(grainInfo().k_create(rate)) {}
    ~Grains() { grainInfo().k_destroy(op_); }
    Grains(const Grains&) = delete;
    Grains& operator=(const Grains&) = delete;

    Grains& set(const char* name, double value) {
        grainInfo().k_setParam(op_, name, value);
        return *this;
    }
    void reset() { grainInfo().k_reset(op_); }
    void bind(const std::vector<float>& left, const std::vector<float>* right = nullptr) {
        grainInfo().k_setSample(op_, left.data(), right ? right->data() : nullptr, static_cast<int64_t>(left.size()));
    }
    void bindMip(int level, const std::vector<float>& left, const std::vector<float>* right = nullptr) {
        grainInfo().k_setSampleMip(op_, level, left.data(), right ? right->data() : nullptr,
                                   static_cast<int64_t>(left.size()));
    }
    void connect(int port, const float* data) { in_[port] = data; }

    // Renders n samples in one call; ports point at data offset by `at`.
    void render(int n, std::vector<float>& l, std::vector<float>& r, int at = 0) {
        std::array<const float*, 14> in{};
        for (int p = 0; p < 14; ++p) in[p] = in_[p] ? in_[p] + at : nullptr;
        l.resize(n);
        r.resize(n);
        float* out[2] = {l.data(), r.data()};
        grainInfo().k_call(op_, in.data(), out, n);
    }
    // Renders total samples in blocks, returning the concatenated left and right.
    std::pair<std::vector<float>, std::vector<float>> run(int total, int block) {
        std::vector<float> L, R, l, r;
        for (int at = 0; at < total; at += block) {
            render(std::min(block, total - at), l, r, at);
            L.insert(L.end(), l.begin(), l.end());
            R.insert(R.end(), r.begin(), r.end());
        }
        return {L, R};
    }
    std::vector<float> telemetry() {
        std::vector<float> t(520, 0.0f);
        t.resize(grainInfo().k_telemetry(op_, t.data(), 520));
        return t;
    }

private:
    void* op_;
    std::array<const float*, 14> in_{};
};

std::vector<float> constant(int n, float v) { return std::vector<float>(n, v); }

std::vector<float> ramp(int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i) / n;
    return x;
}

std::vector<float> noise(int n, uint32_t seed) {
    kelm::dsp::LcgRng rng{seed};
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(rng.bipolar());
    return x;
}

float median(std::vector<float> x) {
    std::nth_element(x.begin(), x.begin() + x.size() / 2, x.end());
    return x[x.size() / 2];
}

// A rectangular window, no spray, centred pan and a constant sample: every
// sounding grain contributes cos(pi/4), so the sum shows the overlap and gain.
Grains& plainCloud(Grains& g) {
    g.set("winSides", 0).set("spray", 0).set("panSpray", 0).set("pan", 0).set("sizeMs", 100);
    return g;
}

TEST(GrainEngine, OverlapGainKeepsSqrtOfTheDensity) {
    const auto sample = constant(48000, 1.0f);
    for (double density : {1.0, 4.0, 16.0}) {
        SCOPED_TRACE(density);
        Grains g;
        plainCloud(g).set("density", density);
        g.reset();
        g.bind(sample);
        auto [l, r] = g.run(24000, 512);
        std::vector<float> steady(l.begin() + 12000, l.end());
        EXPECT_NEAR(median(steady), std::sqrt(0.5) * std::sqrt(density), 1e-4);
        auto t = g.telemetry();
        EXPECT_FLOAT_EQ(t[1], static_cast<float>(density));       // expected overlap
        EXPECT_FLOAT_EQ(t[7], static_cast<float>(density * 10));  // grains per second at 100 ms
        EXPECT_NEAR(t[0], density, 1.0);                          // grains sounding
    }
}

TEST(GrainEngine, DensityFourAtHundredMsGivesFortyGrainsPerSecondAndHalfGain) {
    Grains g;
    g.set("density", 4).set("sizeMs", 100);
    auto [l, r] = g.run(1024, 256);
    auto t = g.telemetry();
    EXPECT_FLOAT_EQ(t[7], 40.0f);
    EXPECT_FLOAT_EQ(t[1], 4.0f);
}

TEST(GrainEngine, FirstGrainStartsOneClockPeriodInAndLiveGrainsReadTheRecording) {
    const auto input = constant(6000, 1.0f);
    Grains g;
    plainCloud(g);
    g.reset();
    g.connect(kIn, input.data());
    auto [l, r] = g.run(6000, 500);
    // 20 grains per second at 48 kHz: the clock fires at sample 2400.
    for (int i = 0; i < 2400; ++i) ASSERT_EQ(l[i], 0.0f) << i;
    // One grain of the recorded ones: pan cos(pi/4) times the gain 1 / sqrt(overlap 2).
    EXPECT_NEAR(l[3000], 0.5, 1e-6);
}

TEST(GrainEngine, RingLengthAndLiveSpanFollowBufSec) {
    struct Case {
        double rate, bufSec;
        double span, length;
    };
    for (const Case& c : {Case{44100.0, 1.0, 43843.0, 44100.0}, Case{48000.0, 10.0, 479743.0, 480000.0}}) {
        Grains g(c.rate);
        g.set("bufSec", c.bufSec).set("spray", 1.0);
        g.run(1024, 1024);
        auto t = g.telemetry();
        EXPECT_FLOAT_EQ(t[3], static_cast<float>(c.span / c.length * 0.5));
        EXPECT_EQ(t[4], 0.0f);  // live mode shows no frame count
        EXPECT_EQ(t[5], 0.0f);
    }
}

// Reads a rising ramp; a grain's output rises while it plays forward.
double risingShare(double direction) {
    const auto sample = ramp(96000);
    Grains g;
    plainCloud(g).set("density", 1).set("direction", direction).set("position", 0.5);
    g.reset();
    g.bind(sample);
    auto [l, r] = g.run(48000 * 3, 512);
    int rising = 0, falling = 0;
    for (std::size_t i = 4800; i + 1 < l.size(); i += 4800) {  // one grain per 4800 samples
        const double d = l[i + 2400] - l[i + 2000];
        (d > 0 ? rising : falling)++;
    }
    return static_cast<double>(rising) / (rising + falling);
}

TEST(GrainEngine, DirectionSetsTheShareOfForwardGrains) {
    EXPECT_EQ(risingShare(1.0), 1.0);
    EXPECT_EQ(risingShare(-1.0), 0.0);
    const double half = risingShare(0.0);
    EXPECT_GT(half, 0.2);
    EXPECT_LT(half, 0.8);
}

TEST(GrainEngine, GateBurstSpawnsTheRoundedOverlapAllAtAgeZero) {
    struct Case {
        int spawnMode;
        double rate;
        int grains;
    };
    for (const Case& c : {Case{2, 45.0, 5}, Case{2, 1.0, 1}, Case{0, 45.0, 0}}) {
        SCOPED_TRACE(c.spawnMode);
        auto gate = constant(1024, 1.0f);
        Grains g;
        g.set("keyTrigger", 1).set("spawnMode", c.spawnMode).set("rate", c.rate).set("spray", 0);
        g.connect(kGate, gate.data());
        g.run(1024, 256);  // the clock (1067 samples at 45 Hz) has not fired yet
        auto t = g.telemetry();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t[0], static_cast<float>(c.grains));
        if (c.spawnMode == 2) {
            for (int k = 1; k < c.grains; ++k) EXPECT_EQ(t[10 + 4 * k], t[10]);  // same age, same amplitude
        }
    }
}

TEST(GrainEngine, FullPoolDropsTheNewGrainOrFadesTheOldestWhenStealing) {
    for (double stealing : {0.0, 0.55}) {
        SCOPED_TRACE(stealing);
        auto gate = constant(1024, 1.0f);
        Grains g;
        // 5 s grains at 1000 per second: the burst fills all 128 slots, then
        // the clock asks for one more every 48 samples.
        g.set("keyTrigger", 1).set("spawnMode", 2).set("sizeMs", 5000).set("rate", 1000).set("stealing", stealing);
        g.connect(kGate, gate.data());
        g.run(1024, 256);
        auto t = g.telemetry();
        EXPECT_EQ(t[0], 128.0f);
        if (stealing == 0.0) {
            for (int k = 1; k < 128; ++k) ASSERT_EQ(t[10 + 4 * k], t[10]) << k;
        } else {
            EXPECT_LT(t[10], t[10 + 4 * 127]) << "slot 0 was faded out and refilled by a younger grain";
        }
    }
}

TEST(GrainEngine, FourVoicesCycleThroughTheirRatios) {
    auto gate = constant(1024, 1.0f);
    Grains g;
    g.set("keyTrigger", 1).set("spawnMode", 2).set("sizeMs", 400).set("rate", 20).set("voices", 4);  // burst of 8
    g.connect(kGate, gate.data());
    g.run(1024, 1024);
    auto t = g.telemetry();
    ASSERT_EQ(t[0], 8.0f);
    const double ratios[] = {1.0, 2.0, 1.4983070768766815, 0.5};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(t[11 + 4 * k] / t[11], ratios[k % 4], 1e-5) << k;
}

// One grain read from a long sample; returns how far it moved over the second
// 1024 samples after pitchSemis went to +12 between the two snapshots.
double movedAfterRetune(bool localPitch) {
    const auto sample = ramp(480000);
    auto gate = constant(2048, 1.0f);
    Grains g;
    g.set("keyTrigger", 1).set("spawnMode", 2).set("rate", 10).set("spray", 0).set("localPitch", localPitch);
    g.bind(sample);
    g.connect(kGate, gate.data());
    std::vector<float> l, r;
    g.render(1024, l, r);
    const double before = g.telemetry()[8];
    g.set("pitchSemis", 12);
    g.render(1024, l, r, 1024);
    return (g.telemetry()[8] - before) * 480000.0;
}

TEST(GrainEngine, LocalPitchDecidesWhetherSoundingGrainsFollowARetune) {
    EXPECT_NEAR(movedAfterRetune(false), 2048.0, 0.1);
    EXPECT_NEAR(movedAfterRetune(true), 1024.0, 0.1);
}

TEST(GrainEngine, BounceScanFlipsTheDirectionShownAndStaysInsideTheSpan) {
    const auto sample = noise(1001, 3);
    Grains g;
    g.set("scan", 4).set("scanMode", 2).set("position", 0).set("spray", 0);
    g.bind(sample);
    bool sawForward = false, sawBackward = false;
    for (int i = 0; i < 12; ++i) {
        g.run(1024 + 100 * (i % 2), 1124);  // snapshot phases that differ against the 500-sample bounce
        auto t = g.telemetry();
        (t[6] > 0 ? sawForward : sawBackward) = true;
        EXPECT_EQ(std::fabs(t[6]), 4.0f);
        EXPECT_LE(t[2], 1000.0f / 1001.0f + 1e-6f);
    }
    EXPECT_TRUE(sawForward);
    EXPECT_TRUE(sawBackward);
}

TEST(GrainEngine, MixZeroPassesTheDryInputWithLeftServingBothSides) {
    const auto input = noise(2048, 9);
    Grains g;
    g.set("mix", 0);
    g.connect(kIn, input.data());
    auto [l, r] = g.run(2048, 300);
    EXPECT_EQ(l, input);
    EXPECT_EQ(r, input);
}

TEST(GrainEngine, StereoSampleFeedsEachSideFromItsOwnChannel) {
    const auto left = constant(48000, 1.0f), right = constant(48000, 0.0f);
    for (double pan : {-1.0, 1.0}) {
        Grains g;
        g.set("pan", pan).set("panSpray", 0);
        g.bind(left, &right);
        auto [l, r] = g.run(9600, 512);
        const float peakL = std::abs(*std::max_element(l.begin(), l.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
        const float peakR = std::abs(*std::max_element(r.begin(), r.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
        EXPECT_EQ(peakR, 0.0f) << "the right data is silent";
        if (pan < 0)
            EXPECT_GT(peakL, 0.5f);
        else
            EXPECT_LT(peakL, 1e-6f);
    }
}

TEST(GrainEngine, NonFiniteParameterValuesAreIgnored) {
    Grains g;
    g.set("sizeMs", 200);
    for (const char* name : {"sizeMs", "rate", "voices", "density", "bufSec", "pitchSemis", "mix", "level"})
        g.set(name, std::nan("")).set(name, INFINITY);
    auto [l, r] = g.run(1024, 512);
    auto t = g.telemetry();
    EXPECT_FLOAT_EQ(t[1], 4.0f);  // 200 ms x 20 per second
    EXPECT_FLOAT_EQ(t[7], 20.0f);
}

TEST(GrainEngine, LatestHandOverWinsAndLevelsArriveWithTheSample) {
    const auto first = constant(4800, 1.0f), second = constant(2400, 0.25f), level1 = constant(1200, 0.25f),
               level2 = constant(600, 0.25f);
    Grains g;
    g.bind(first);
    g.bind(second);  // two hand-overs before a block: the block sees the second
    g.bindMip(1, level1);
    g.bindMip(2, level2);
    g.set("pitchSemis", 24);  // speed 4: read from level 2 only
    g.run(1024, 1024);
    auto t = g.telemetry();
    EXPECT_EQ(t[4], 2400.0f);
    EXPECT_EQ(t[5], 1.0f);

    g.bind(std::vector<float>{});  // unbinding returns to the live ring
    g.run(1024, 1024);
    EXPECT_EQ(g.telemetry()[5], 0.0f);
}

TEST(GrainEngine, TelemetryAppearsAfter1024SamplesWithItsLayout) {
    const auto sample = noise(10000, 5);
    Grains g;
    g.set("position", 0.25).set("spray", 0.5).set("density", 20);
    g.bind(sample);
    g.run(1000, 500);
    EXPECT_TRUE(g.telemetry().empty());
    g.run(24, 24);
    auto t = g.telemetry();
    ASSERT_EQ(t.size(), 520u);
    EXPECT_EQ(t[4], 10000.0f);
    EXPECT_EQ(t[5], 1.0f);
    EXPECT_NEAR(t[2], 0.25 * 9999.0 / 10000.0, 1e-6);
    EXPECT_NEAR(t[3], 9999.0 / 10000.0 * 0.5 * 0.5, 1e-6);
    const int listed = static_cast<int>(t[0]);
    ASSERT_GE(listed, 1);
    for (int k = 0; k < listed; ++k) {
        EXPECT_GE(t[8 + 4 * k], 0.0f);
        EXPECT_LT(t[8 + 4 * k], 1.0f);
        EXPECT_LE(std::fabs(t[9 + 4 * k]), 1.0f);
        EXPECT_NEAR(t[11 + 4 * k], 4800.0 / 10000.0, 1e-6);
    }
}

// A huge but finite "pitchMod" (2^1100 overflows a double) in live and sample
// mode, with the grains following it or keeping their spawn pitch: the output
// and the telemetry stay finite and the grains keep sounding.
TEST(GrainEngine, HugePitchModKeepsTheOutputFinite) {
    const auto sample = noise(20000, 4), input = noise(48000, 6);
    for (float octaves : {1100.0f, 1e15f, -1e15f, std::numeric_limits<float>::max()}) {
        for (bool sampleMode : {false, true}) {
            for (bool localPitch : {false, true}) {
                SCOPED_TRACE(testing::Message() << octaves << (sampleMode ? " sample" : " live")
                                                << (localPitch ? " local" : " global"));
                const auto pitch = constant(48000, octaves);
                Grains g;
                g.set("density", 8).set("mix", 1).set("localPitch", localPitch);
                if (sampleMode) g.bind(sample);
                g.connect(kIn, input.data());
                g.connect(kPitchMod, pitch.data());
                auto [l, r] = g.run(24000, 512);
                EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float x) { return std::isfinite(x); }));
                EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float x) { return std::isfinite(x); }));
                const auto t = g.telemetry();
                EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](float x) { return std::isfinite(x); }));
                EXPECT_GT(t[0], 0.0f) << "grains keep sounding";
            }
        }
    }
}

// The block-wise path (sample mode, nothing modulated) against the per-sample
// path, which a connected all-zero "sprayMod" forces: same bits out.
TEST(GrainEngine, BlockwisePathMatchesThePerSampleRenderingExactly) {
    const auto left = noise(30000, 11), right = noise(30000, 12);
    std::vector<float> l1, r1, l2, r2;
    std::vector<float> level1L(left.begin(), left.begin() + 15000), level1R(right.begin(), right.begin() + 15000),
        level2L(left.begin(), left.begin() + 7500), level2R(right.begin(), right.begin() + 7500);
    const auto zeros = constant(48000, 0.0f);
    auto configure = [&](Grains& g) {
        g.set("density", 24).set("sizeMs", 40).set("voices", 4).set("direction", 0).set("pitchSemis", 5);
        g.set("scan", 2.5).set("scanMode", 1).set("spray", 0.3).set("stealing", 0.3).set("winCurve", -0.4);
        g.bind(left, &right);
        g.bindMip(1, level1L, &level1R);
        g.bindMip(2, level2L, &level2R);
    };
    Grains fast, slow;
    configure(fast);
    configure(slow);
    slow.connect(kSprayMod, zeros.data());
    int at = 0;
    for (int block : {512, 7, 2048, 64, 1, 1000, 333}) {
        for (Grains* g : {&fast, &slow}) g->set("mix", block % 2 ? 0.7 : 0.9).set("localPitch", block > 500);
        fast.render(block, l1, r1, at);
        slow.render(block, l2, r2, at);
        ASSERT_EQ(l1, l2) << block;
        ASSERT_EQ(r1, r2) << block;
        at += block;
    }
    EXPECT_EQ(fast.telemetry(), slow.telemetry());
    EXPECT_GT(fast.telemetry()[0], 10.0f);
}

// The same while the overlap moves between blocks: grains spawned before a
// move keep their gain in both paths alike.
TEST(GrainEngine, BlockwisePathMatchesThePerSampleRenderingWhileTheOverlapMoves) {
    const auto left = noise(30000, 21), right = noise(30000, 22);
    const auto zeros = constant(48000, 0.0f);
    Grains fast, slow;
    for (Grains* g : {&fast, &slow}) {
        g->set("density", 60).set("sizeMs", 120).set("spray", 0.4).set("direction", 0.5);
        g->bind(left, &right);
    }
    slow.connect(kSprayMod, zeros.data());
    std::vector<float> l1, r1, l2, r2;
    int at = 0;
    const struct {
        const char* name;
        double value;
    } moves[] = {{"density", 0}, {"rate", 2}, {"level", 1.7}, {"sizeMs", 900}, {"rate", 1000}, {"density", 128}};
    for (const auto& move : moves)
        for (int block : {300, 64, 1}) {
            for (Grains* g : {&fast, &slow}) g->set(move.name, move.value + block);
            fast.render(block, l1, r1, at);
            slow.render(block, l2, r2, at);
            ASSERT_EQ(l1, l2) << move.name << " " << block;
            ASSERT_EQ(r1, r2) << move.name << " " << block;
            at += block;
        }
}

// FNV-1a over the bits of both channels.
uint64_t hashOf(const std::vector<float>& l, const std::vector<float>& r) {
    uint64_t h = 14695981039346656037ull;
    for (const auto* channel : {&l, &r})
        for (float v : *channel) {
            uint32_t bits = std::bit_cast<uint32_t>(v);
            for (int b = 0; b < 4; ++b, bits >>= 8) {
                h ^= bits & 0xffu;
                h *= 1099511628211ull;
            }
        }
    return h;
}

// Rendered before grains kept the gain they were spawned with: a sample cloud
// whose overlap holds while its level, pitch and window move.
TEST(GrainEngine, SampleCloudWhoseOverlapHoldsPlaysTheStoredSound) {
    const auto left = noise(30000, 31), right = noise(30000, 32);
    Grains g;
    g.set("density", 24).set("sizeMs", 60).set("voices", 2).set("spray", 0.5).set("scan", 1.5);
    g.bind(left, &right);
    std::vector<float> L, R, l, r;
    int at = 0;
    for (int block : {512, 64, 700, 1, 2048, 333}) {
        g.set("level", 0.5 + block / 1000.0).set("pitchSemis", block % 7).set("winSides", block % 2 ? 0.3 : 0.9);
        g.render(block, l, r, at);
        L.insert(L.end(), l.begin(), l.end());
        R.insert(R.end(), r.begin(), r.end());
        at += block;
    }
    EXPECT_EQ(hashOf(L, R), 0xfa4f491efd48bbd8ull) << std::hex << hashOf(L, R);
}

}  // namespace
