// The op-amp warming stage's saturating state-variable filter at every corner
// of its ranges: fed full-scale noise, sines, squares, impulses or a DC step,
// its output stays finite and within a fixed multiple of what the drive and
// output gain allow, and once the input stops its tail dies away. Where the
// tail always died away it renders exactly as the unguarded recursion does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::ParamList;
using tstest::preparedOp;

constexpr double kInputSeconds = 0.3;
constexpr double kSilence = 1e-5;
// A full-scale input drives the continuous filter to about 50 times the drive
// gain at the worst resonance; this leaves room for the discrete one.
constexpr double kPeakPerDrive = 100.0;

struct Setting {
    double rate;
    double cutoffHz;
    double resonance;
    double driveDb;
    ParamList extra = {};  // bpMix, mix, output

    ParamList params() const {
        ParamList p = {{"cutoff", cutoffHz}, {"resonance", resonance}, {"drive", driveDb}};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
    double outputGain() const {
        for (const auto& [name, value] : extra)
            if (std::string(name) == "output") return kelm::dsp::dbToGain(value);
        return 1.0;
    }
    double peakAllowed() const {
        return outputGain() * (1.0 + kPeakPerDrive * std::max(1.0, kelm::dsp::dbToGain(driveDb)));
    }
    // Where the node saturates the damping takes k·2π·fc of the swing per
    // second (the continuous filter's loud tail shrinks linearly in time), so a
    // loud tail at full resonance gets that long on top of 1.5 s.
    double secondsToDieAway(double swing) const {
        return 1.5 + swing / ((1.0 - 0.99 * resonance) * kelm::dsp::kTwoPi * cutoffHz);
    }
    std::string name() const {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%.0fHz_cutoff%.0f_res%.0f_drive%+.0f", rate, cutoffHz, resonance * 100, driveDb);
        std::string s = buf;
        for (const auto& [param, value] : extra) s += std::string("_") + param + std::to_string(static_cast<int>(value));
        for (char& ch : s)
            if (ch == '+' || ch == '-' || ch == '.') ch = ch == '-' ? 'm' : 'p';
        return s;
    }
};

int framesOf(double seconds, double rate) { return static_cast<int>(seconds * rate); }

// Renders `signal` and then silence, in blocks of 512: the output is finite
// and bounded throughout, and silent over the last half second of the time
// the tail is given.
void expectBoundedAndDyingAway(const Setting& s, std::vector<float> signal) {
    auto op = preparedOp("analogWarmerOpAmp", s.rate, s.params());
    auto driven = op.render(static_cast<int>(signal.size()), {signal.data()}, 512);
    std::vector<float> silence(static_cast<std::size_t>(framesOf(0.1, s.rate)), 0.0f);
    auto firstTenth = op.render(static_cast<int>(silence.size()), {silence.data()}, 512);
    silence.resize(static_cast<std::size_t>(framesOf(s.secondsToDieAway(tstest::peakAbs(firstTenth) / s.outputGain()), s.rate)));
    auto tail = op.render(static_cast<int>(silence.size()), {silence.data()}, 512);
    for (const auto* part : {&driven, &firstTenth, &tail}) {
        ASSERT_TRUE(tstest::allFinite(*part));
        EXPECT_LE(tstest::peakAbs(*part), s.peakAllowed());
    }
    EXPECT_LT(tstest::peakAbs(tail, tail.size() - static_cast<std::size_t>(framesOf(0.5, s.rate))), kSilence);
}

// ------------------------------------------------------------ noise, then silence

class WarmerOpAmpAfterNoise : public testing::TestWithParam<Setting> {};

TEST_P(WarmerOpAmpAfterNoise, StaysBoundedAndItsTailDiesAway) {
    const auto& s = GetParam();
    expectBoundedAndDyingAway(s, tstest::noise(framesOf(kInputSeconds, s.rate), 1.0f, 3));
}

// A 20 Hz cutoff at full resonance rings as the linear filter does, e^(-k pi 20 t)
// with k = 0.01: it only has to keep to that decay.
TEST(WarmerOpAmpAfterNoise, RingsAtTwentyHertzNoLongerThanTheLinearFilter) {
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (double driveDb : {-24.0, 0.0, 36.0}) {
            Setting s{rate, 20.0, 1.0, driveDb};
            std::vector<float> in = tstest::noise(framesOf(kInputSeconds, rate), 1.0f, 3);
            in.resize(static_cast<std::size_t>(framesOf(3.3, rate)), 0.0f);
            auto out = preparedOp("analogWarmerOpAmp", rate, s.params()).render(static_cast<int>(in.size()), {in.data()}, 512);
            ASSERT_TRUE(tstest::allFinite(out));
            EXPECT_LE(tstest::peakAbs(out), s.peakAllowed());
            auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * rate); };
            double early = tstest::peakAbs(out, at(kInputSeconds + 0.2), at(kInputSeconds + 0.7));
            double late = tstest::peakAbs(out, at(2.8), at(3.3));
            EXPECT_LT(late, early * std::exp(-0.01 * kelm::dsp::kPi * 20.0 * 2.0) * 1.5) << s.name();
        }
}

std::vector<Setting> noiseSettings() {
    std::vector<Setting> v;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (double cutoff : {20.0, 1000.0, 0.45 * rate})
            for (double resonance : {0.0, 1.0})
                for (double driveDb : {-24.0, 0.0, 36.0})
                    if (!(cutoff == 20.0 && resonance == 1.0)) v.push_back({rate, cutoff, resonance, driveDb});
        // The edges of the mix controls and the output gain, where the filter runs away worst.
        for (ParamList extra : std::vector<ParamList>{{{"bpMix", 0}}, {{"bpMix", 1}}, {{"mix", 0}}, {{"mix", 1}},
                                                      {{"output", -24}}, {{"output", 24}}})
            v.push_back({rate, 0.45 * rate, 1.0, 36.0, extra});
    }
    // Settings that grew without bound or rang on.
    v.push_back({44100.0, 12000.0, 1.0, 0.0});
    v.push_back({48000.0, 16000.0, 0.9, 12.0});
    v.push_back({44100.0, 19000.0, 0.0, 36.0});
    v.push_back({44100.0, 19845.0, 1.0, 36.0, {{"bpMix", 1}, {"mix", 1}, {"output", 24}}});
    v.push_back({48000.0, 16000.0, 1.0, 36.0});
    v.push_back({44100.0, 16000.0, 0.5, 36.0});
    v.push_back({44100.0, 4455.0, 1.0, 6.0});
    v.push_back({96000.0, 6573.0, 1.0, 16.0});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Corners, WarmerOpAmpAfterNoise, testing::ValuesIn(noiseSettings()),
                         [](const auto& info) { return info.param.name(); });

// ------------------------------------------------------------ full-scale signals

struct SignalCase {
    const char* name;
    std::function<float(int i, double rate, double cutoffHz)> sample;
};

std::vector<SignalCase> fullScaleSignals() {
    auto sineAt = [](double hz, int i, double rate) { return static_cast<float>(std::sin(kelm::dsp::kTwoPi * hz * i / rate)); };
    return {
        {"SineAtCutoff", [=](int i, double rate, double fc) { return sineAt(fc, i, rate); }},
        {"SineNearNyquist", [=](int i, double rate, double) { return sineAt(0.49 * rate, i, rate); }},
        {"SineAt100Hz", [=](int i, double rate, double) { return sineAt(100.0, i, rate); }},
        {"SquareAtAnEighthOfCutoff", [=](int i, double rate, double fc) { return sineAt(fc / 8, i, rate) >= 0.0f ? 1.0f : -1.0f; }},
        {"SquareAt50Hz", [=](int i, double rate, double) { return sineAt(50.0, i, rate) >= 0.0f ? 1.0f : -1.0f; }},
        {"ImpulsesEvery10ms", [](int i, double rate, double) { return i % static_cast<int>(rate / 100) == 0 ? 1.0f : 0.0f; }},
        {"DcStep", [](int i, double rate, double) { return i >= static_cast<int>(rate / 20) ? 1.0f : 0.0f; }},
    };
}

TEST(WarmerOpAmpFullScale, EverySignalStaysBoundedAndDiesAwayAfterItStops) {
    const std::vector<Setting> risky = {
        {44100.0, 19845.0, 1.0, 36.0}, {44100.0, 12000.0, 1.0, 0.0}, {48000.0, 16000.0, 1.0, 0.0},
        {96000.0, 43200.0, 0.0, 12.0}, {48000.0, 10019.0, 1.0, 16.0},
    };
    for (const auto& sig : fullScaleSignals())
        for (const auto& s : risky) {
            SCOPED_TRACE(std::string(sig.name) + " " + s.name());
            std::vector<float> in(static_cast<std::size_t>(framesOf(kInputSeconds, s.rate)));
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = sig.sample(static_cast<int>(i), s.rate, s.cutoffHz);
            expectBoundedAndDyingAway(s, in);
        }
}

// ------------------------------------------------------------ unchanged where it behaved

// The filter's recursion without any guard, at settled parameters (the
// defaults of bpMix, mix and output).
class UnguardedWarmer {
public:
    UnguardedWarmer(double rate, double cutoffHz, double resonance, double driveDb)
        : g_(kelm::dsp::tptGain(std::clamp(cutoffHz, 20.0, 0.45 * rate), rate)),
          k_(1.0 - 0.99 * resonance),
          drive_(kelm::dsp::dbToGain(driveDb)),
          inputCoeff_(kelm::dsp::tptGain(30.0, rate) / (1.0 + kelm::dsp::tptGain(30.0, rate))) {}

    float step(float in) {
        double x = in;
        double nIn = inputCoeff_ * x + (1.0 - inputCoeff_) * b_;
        double u = x - nIn;
        b_ = kelm::dsp::flushDenormal(2.0 * nIn - b_);
        double p = u * drive_ - s2_ - (k_ + g_) * s1_;
        double c = g_ * (k_ + g_);
        double y = kelm::sat::softClipNodeSolve(p, c);
        double hp = y / (1.0 + std::fabs(y));
        double bp = g_ * hp + s1_;
        double lp = g_ * bp + s2_;
        s1_ = kelm::dsp::flushDenormal(bp + g_ * hp);
        s2_ = kelm::dsp::flushDenormal(lp + g_ * bp);
        double out = (0.0 * x + (bp / (1.0 + std::fabs(bp)) * 0.3 + lp) * 1.0) * 1.0;
        return static_cast<float>(kelm::dsp::flushDenormal(out));
    }

private:
    const double g_, k_, drive_, inputCoeff_;
    double s1_ = 0.0, s2_ = 0.0, b_ = 0.0;
};

TEST(WarmerOpAmpUnchanged, SettingsWhoseTailAlwaysDiedRenderSampleForSample) {
    const std::vector<Setting> settings = {
        {48000.0, 4000.0, 0.3, 12.0},  {48000.0, 1000.0, 1.0, 36.0},  {44100.0, 19845.0, 0.0, -24.0},
        {44100.0, 12000.0, 0.5, 0.0},  {48000.0, 20.0, 1.0, 0.0},     {96000.0, 16000.0, 0.67, 6.0},
        {96000.0, 43200.0, 1.0, -24.0}, {44100.0, 2000.0, 0.8, 24.0},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.name());
        auto frames = static_cast<int>(0.6 * s.rate);
        std::vector<float> in = tstest::noise(frames / 2, 1.0f, 5);
        in.resize(static_cast<std::size_t>(frames), 0.0f);
        auto out = preparedOp("analogWarmerOpAmp", s.rate, s.params()).render(frames, {in.data()}, 512);
        UnguardedWarmer reference(s.rate, s.cutoffHz, s.resonance, s.driveDb);
        for (int i = 0; i < frames; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], reference.step(in[static_cast<std::size_t>(i)])) << i;
    }
}

}  // namespace
