// The stability sweep every filter op passes, one table that later filter ops
// extend: parameter extremes; NaN, infinite and huge input bursts, after which
// the output is finite again within one block; exact silence out of silence
// after a reset; and an audio-rate cutoff sweep over full-scale noise at full
// resonance (10 s per rate in the optimised build, 1 s under the sanitizers).
// Beside it the mended faults: non-finite settings and modulation samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/filters/filter_test_util.h"

namespace {

using namespace tstest;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kBlock = 64;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSweepSeconds = 1.0;
#else
constexpr double kSweepSeconds = 10.0;
#endif

// How the cutoff is swept: through a modulation input (in octaves, or in
// normalised-cutoff units with "fmDepth" 1), or by setParam every 16 samples
// for ops without one.
enum class Sweep { Octaves, NormalisedCv, SetParam };

struct StabilityCase {
    const char* key;
    ParamList fullResonance;  // also the parameter extremes
    Sweep sweep;
    const char* cutoffParam = nullptr;  // for Sweep::SetParam: swept +-4 octaves around `centre`
    double centre = 1000.0;
    bool finiteOnly = false;  // undamped on purpose: need only stay finite
    bool denormalOffset = false;  // adds 1e-30 to its input on purpose: silence is 1e-30, not 0
};

void PrintTo(const StabilityCase& c, std::ostream* os) { *os << c.key; }

// The cookbook sections run in direct form I, whose coefficients jump with
// every setParam: swept every 16 samples at 1 kHz over +-4 octaves, a
// section at Q 40 pumps itself past the float range (its state is then
// cleared at the end of the block). They are swept at moderate settings;
// the equalisers whose Parts design in the setter without smoothing (no
// frequency there is a modulation target) run at their extremes unswept.
// A sweep whose top reaches the limit near fs/2 pumps them at any rate
// ("shelf" swept around 2 kHz peaks at 7.7e5 at 44.1 kHz): below 44.1 kHz
// the swept frequencies are scaled with the rate, so the top stays where
// it is at 44.1 kHz.
const StabilityCase kCases[] = {
    {"filter", {{"mode", 2}, {"q", 2}, {"gainDb", 36}}, Sweep::SetParam, "cutoff"},
    {"shelf", {{"mode", 1}, {"gainDb", 12}}, Sweep::SetParam, "freq"},
    {"sidechainHPF", {{"order", 2}, {"q", 1}}, Sweep::SetParam, "cutoff"},
    {"onePole", {{"mode", 1}}, Sweep::SetParam, "cutoff"},
    {"allpass", {}, Sweep::SetParam, "freq"},
    {"dcBlock", {}, Sweep::SetParam, "cutoff", 100.0},
    {"tilt", {{"gain", 24}, {"gfactor", 100}}, Sweep::SetParam, "f0"},
    {"svf", {{"q", 50}}, Sweep::Octaves},
    {"semStateVariableFilter", {{"resonance", 1}, {"drive", 4}}, Sweep::Octaves, nullptr, 1000.0, true},
    {"ladder", {{"resonance", 1.2}, {"drive", 10}}, Sweep::SetParam, "cutoff"},
    {"otaLadder", {{"resonance", 1}, {"drive", 4}, {"trim", 4}}, Sweep::Octaves},
    {"diodeLadder", {{"Q", 20}, {"drive", 1}, {"trim", 12}, {"fmDepth", 1}}, Sweep::NormalisedCv},
    {"cem3320Filter", {{"resonance", 1}, {"compensation", 1}, {"drive", 4}}, Sweep::Octaves},
    {"ssm2040Filter", {{"resonance", 1}, {"drive", 4}}, Sweep::Octaves},
    {"korg35", {{"Q", 10}, {"trim", 12}}, Sweep::NormalisedCv},
    {"korg35hp", {{"Q", 10}, {"trim", 12}}, Sweep::NormalisedCv},
    {"ms20Filter", {{"resonance", 1}, {"drive", 4}, {"diodeType", 2}}, Sweep::Octaves},
    {"vactrolFilter", {{"resonance", 1}, {"drive", 1}, {"resClip", 0}, {"inputGain", 12}, {"outputGain", 12}},
     Sweep::Octaves},
    {"kWeighting", {}, Sweep::SetParam},
    {"riaaEQ", {{"iecRolloff", 1}, {"trim", 24}}, Sweep::SetParam},
    {"graphicEQ", {{"gainBand0", 12}, {"gainBand5", 12}, {"gainBand9", 12}, {"width", 0.3}}, Sweep::SetParam},
    {"limitedActionEQ", {{"gainBand0", 8}, {"gainBand6", 8}, {"bandwidth", 1.2}}, Sweep::SetParam},
    {"linearPhaseEQ", {{"band1Db", 12}, {"band10Db", 12}, {"trim", 6}}, Sweep::SetParam},
    {"abbey500HzBass", {{"gainDb", 10}}, Sweep::SetParam},
    {"abbeyChannelBPF", {{"bassAot", 12}, {"trebleAot", 12}}, Sweep::SetParam},
    {"abbeyPresenceEQ", {{"gainDb", 10}, {"q", 20}}, Sweep::SetParam},
    {"be740BassCut", {{"position", 5}}, Sweep::SetParam},
    {"neveBA182HPF", {{"freqIdx", 3}}, Sweep::SetParam},
    {"neveBA205EQ", {{"lfGainDb", 16}, {"hfGainDb", 16}}, Sweep::SetParam},
    {"pultecEQ", {{"lfBoostDb", 13.5}, {"hfBoostDb", 18}, {"hfBandwidth", 0}}, Sweep::SetParam},
    {"inductorEQ", {{"gainDb", 24}, {"ironQ", 1}}, Sweep::SetParam},
    {"baxandallTone", {{"bass", 20}, {"treble", 20}}, Sweep::SetParam, "trebleFreq", 4000.0},
    {"porterTone", {{"bass", 10}, {"treble", 10}}, Sweep::SetParam, "trebleFreq", 4000.0},
    {"robinsonTone", {{"bass", 12}, {"mid", 12}, {"treble", 12}}, Sweep::SetParam},
    {"guitarToneStack", {{"bass", 1}, {"mid", 1}, {"treble", 1}}, Sweep::SetParam},
    {"voxTopBoostToneStack", {{"bass", 1}, {"bright", 1}}, Sweep::SetParam},
    {"proportionalQ", {{"gainDb", 24}}, Sweep::SetParam},
    {"presenceShelf", {{"peakDb", 12}, {"peakQ", 10}, {"shelfDb", 12}}, Sweep::SetParam},
    {"headBumpEQ", {{"gain", 12}, {"Q", 15}}, Sweep::SetParam, "freq", 100.0},
    {"bootstrapLF", {{"Q", 15}}, Sweep::SetParam, "freq", 10.0},
    {"lrXover", {}, Sweep::SetParam, "f0"},
    {"bandSplit", {}, Sweep::SetParam, "loXover", 300.0},
    // Resonators and bodies; "comb" at g 1 peaks at 1/(1 - 0.999) on purpose.
    {"comb", {{"g", 1}, {"maxDelayMs", 200}}, Sweep::SetParam, "delayMs", 10.0, true},
    {"resonator", {{"decay", 1}, {"mix", 1}}, Sweep::SetParam, "pitch", 500.0},
    {"dispersiveAllpass", {{"coeff", 0.95}, {"numStages", 64}, {"trim", 12}}, Sweep::SetParam, "stretchK", 30.0},
    {"chordCloudCore", {{"q", 50}, {"depth", 2}, {"tilt", 6}, {"spread", 4}, {"chordType", 3}}, Sweep::SetParam,
     "shift", 1.0},
    {"chordArp", {{"q", 100}, {"depth", 4}, {"tilt", 6}, {"spread", 4}, {"chordType", 3}, {"arpRate", 20}},
     Sweep::SetParam, "shift", 1.0},
    // A 10th-order direct form whose coefficients jump every 16 samples leaves
    // the float range: "formant" is run at a fixed vowel.
    {"formant", {{"vowel", 2}}, Sweep::SetParam},
    {"formantDrift", {{"driftAmount", 1}, {"driftRate", 5}, {"spread", 1}, {"output", 6}}, Sweep::SetParam},
    {"convolution", {{"length", 4096}}, Sweep::SetParam},
    {"acousticBody", {{"bodyType", 3}, {"amount", 1}, {"tone", 1}}, Sweep::SetParam, "size", 1.0, false, true},
    {"pickup", {{"resonance", 1}, {"position", 0.5}}, Sweep::SetParam, "tuneHz", 100.0, false, true},
};

// Renders `x` through every input of the op that is not a modulation input;
// modulation inputs get `mod` (null: unconnected).
class Harness {
public:
    Harness(const StabilityCase& c, double fs) : op_(preparedOp(c.key, fs, c.fullResonance)) {
        const auto& in = op_.info().inPorts;
        stereo_ = op_.info().channelMode == 1;
        for (const auto& port : in) isAudio_.push_back(port == "in");
    }
    OpDriver& op() { return op_; }

    Signal render(const float* x, const float* mod, int n) {
        std::vector<const float*> in;
        for (bool audio : isAudio_) {
            in.push_back(audio ? x : mod);
            if (stereo_) in.push_back(audio ? x : mod);
        }
        return op_.renderAll(n, in, kBlock)[0];
    }

private:
    OpDriver op_;
    bool stereo_ = false;
    std::vector<bool> isAudio_;
};

class FilterStability : public testing::TestWithParam<StabilityCase> {};

TEST_P(FilterStability, SilenceAfterResetGivesExactSilence) {
    for (double fs : kHostRates) {
        Harness h(GetParam(), fs);
        const Signal zeros = filled(4096, 0.0f);
        EXPECT_LE(peakAbs(h.render(zeros.data(), zeros.data(), 4096)), GetParam().denormalOffset ? 1e-29 : 0.0) << fs;
    }
}

TEST_P(FilterStability, RecoversWithinOneBlockFromNonFiniteAndHugeInputBursts) {
    for (double fs : kHostRates)
        for (float burst : {kNaNf, INFINITY, -INFINITY, 1e30f, -1e30f}) {
            SCOPED_TRACE(testing::Message() << burst << " at " << fs);
            Harness h(GetParam(), fs);
            Signal x = noise(8 * kBlock, 0.5f, 4);
            for (int i = 2 * kBlock + 10; i < 2 * kBlock + 30; ++i) x[i] = burst;
            const Signal zeros = filled(8 * kBlock, 0.0f);
            Signal out = h.render(x.data(), zeros.data(), 8 * kBlock);
            for (int i = 4 * kBlock; i < 8 * kBlock; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
            if (!std::isfinite(burst)) continue;
            EXPECT_TRUE(allFinite(out));
        }
}

TEST_P(FilterStability, AnAudioRateCutoffSweepOverFullScaleNoiseStaysBounded) {
    const auto& c = GetParam();
    for (double fs : kHostRates) {
        SCOPED_TRACE(fs);
        Harness h(c, fs);
        const double centre = c.centre * std::min(1.0, fs / 44100.0);
        const int total = static_cast<int>(kSweepSeconds * fs), chunk = 4096;
        Signal x(chunk), mod(chunk);
        double peak = 0.0;
        bool finite = true;
        kelm::dsp::LcgRng rng{7};
        for (int done = 0; done < total; done += chunk) {
            for (int i = 0; i < chunk; ++i) {
                x[i] = static_cast<float>(rng.bipolar());
                const double phase = std::sin(2.0 * M_PI * 1000.0 * (done + i) / fs);
                mod[i] = static_cast<float>(c.sweep == Sweep::NormalisedCv ? 0.5 * phase : 4.0 * phase);
            }
            Signal out;
            if (c.sweep == Sweep::SetParam) {
                for (int i = 0; i < chunk; i += 16) {
                    if (c.cutoffParam) h.op().setParam(c.cutoffParam, centre * std::exp2(mod[i]));
                    Signal part = h.render(x.data() + i, nullptr, 16);
                    out.insert(out.end(), part.begin(), part.end());
                }
            } else {
                out = h.render(x.data(), mod.data(), chunk);
            }
            finite = finite && allFinite(out);
            peak = std::max(peak, peakAbs(out));
        }
        EXPECT_TRUE(finite);
        if (!c.finiteOnly) {
            EXPECT_LT(peak, 100.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterStability, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.key); });

// --------------------------------------------------------- mended faults

struct NonFiniteSetting {
    const char* key;
    const char* name;
    double finite;
};

// A NaN setting used to land in the coefficients and the state, so the
// output stayed NaN until the next reset: now it is ignored.
class NonFiniteSettings : public testing::TestWithParam<NonFiniteSetting> {};

TEST_P(NonFiniteSettings, ANanMidRunThenAFiniteValueLeavesTheOutputFinite) {
    const auto& c = GetParam();
    for (double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        const Signal x = noise(1536, 0.5f, 3);
        OpDriver op = preparedOp(c.key, 48000.0, {});
        Signal before = op.render(512, {x.data()});
        op.setParam(c.name, bad);
        Signal during = op.render(512, {x.data() + 512});
        op.setParam(c.name, c.finite);
        Signal after = op.render(512, {x.data() + 1024});
        EXPECT_TRUE(allFinite(during));
        EXPECT_TRUE(allFinite(after));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mended, NonFiniteSettings,
    testing::Values(NonFiniteSetting{"shelf", "freq", 300}, NonFiniteSetting{"shelf", "gainDb", 6},
                    NonFiniteSetting{"shelf", "mode", 1}, NonFiniteSetting{"onePole", "cutoff", 300},
                    NonFiniteSetting{"onePole", "mode", 1}, NonFiniteSetting{"allpass", "freq", 300},
                    NonFiniteSetting{"dcBlock", "cutoff", 30}, NonFiniteSetting{"svf", "cutoff", 300},
                    NonFiniteSetting{"svf", "q", 2}, NonFiniteSetting{"ladder", "cutoff", 300},
                    NonFiniteSetting{"ladder", "resonance", 1}, NonFiniteSetting{"ladder", "drive", 2},
                    NonFiniteSetting{"ladder", "trim", -3}, NonFiniteSetting{"diodeLadder", "normFreq", 0.6},
                    NonFiniteSetting{"diodeLadder", "Q", 10}, NonFiniteSetting{"diodeLadder", "drive", 0.5},
                    NonFiniteSetting{"diodeLadder", "trim", 3}, NonFiniteSetting{"diodeLadder", "fmDepth", 0.5}),
    [](const auto& info) { return std::string(info.param.key) + "_" + info.param.name; });

struct ModulatedOp {
    const char* key;
    ParamList params;
};

// A NaN modulation sample slipped through the cutoff clamps into the
// integrators; it now reads as no modulation.
class NanModulation : public testing::TestWithParam<ModulatedOp> {};

TEST_P(NanModulation, ReadsAsZero) {
    const auto& c = GetParam();
    const Signal x = noise(1024, 0.5f, 3);
    const Signal nans = filled(1024, kNaNf), zeros = filled(1024, 0.0f);
    auto run = [&](const Signal& mod) {
        OpDriver op = preparedOp(c.key, 48000.0, c.params);
        if (op.info().channelMode == 1) return op.renderAll(1024, {x.data(), x.data(), mod.data(), mod.data()})[0];
        return op.render(1024, {x.data(), mod.data()});
    };
    Signal withNan = run(nans);
    EXPECT_TRUE(allFinite(withNan));
    EXPECT_EQ(withNan, run(zeros));
}

INSTANTIATE_TEST_SUITE_P(Mended, NanModulation,
                         testing::Values(ModulatedOp{"svf", {}}, ModulatedOp{"semStateVariableFilter", {}},
                                         ModulatedOp{"otaLadder", {}}, ModulatedOp{"cem3320Filter", {}},
                                         ModulatedOp{"ssm2040Filter", {}}, ModulatedOp{"korg35", {}},
                                         ModulatedOp{"korg35hp", {}}, ModulatedOp{"ms20Filter", {}},
                                         ModulatedOp{"vactrolFilter", {}},
                                         ModulatedOp{"diodeLadder", {{"fmDepth", 1}}}),
                         [](const auto& info) { return std::string(info.param.key); });

// A direct-form-I section at Q 40 swept at audio rate (a new cutoff every 16
// samples, four octaves either side of 1 kHz at 1 kHz) carries its state
// through each change and stays within its signal for ten seconds (it peaks
// near 0.1 on noise at +-1); an infinite input sample clears the state at the
// end of its block, and the filter plays on within one block.
TEST(FilterOp, ASectionSweptAtAudioRateStaysBoundedAndRecoversFromAnInfiniteSample) {
    const double fs = 44100.0;
    OpDriver op = preparedOp("filter", fs, {{"mode", 2}, {"q", 40}});
    const Signal x = noise(16, 1.0f, 5);
    double peak = 0.0;
    for (int i = 0; i < 10 * 44100; i += 16) {
        op.setParam("cutoff", 1000.0 * std::exp2(4.0 * std::sin(2.0 * M_PI * 1000.0 * i / fs)));
        const Signal out = op.render(16, {x.data()}, 16);
        ASSERT_TRUE(allFinite(out)) << i;
        peak = std::max(peak, peakAbs(out));
    }
    EXPECT_LT(peak, 1.0) << "a band-pass of 0 dB at its peak plays no louder than its input";
    op.setParam("cutoff", 1000.0);
    Signal more = noise(1024, 1.0f, 6);
    more[10] = INFINITY;
    const Signal out = op.render(1024, {more.data()}, kBlock);
    for (int i = kBlock; i < 1024; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

// Undamped on purpose at resonance 1, the SEM-style filter's state grows
// under a sustained drive; once it leaves the double range it is cleared at
// the end of its block and the filter plays on.
TEST(SemStateVariableFilterOp, AStateThatLeavesTheDoubleRangeIsClearedAndPlayOnContinues) {
    OpDriver op = preparedOp("semStateVariableFilter", 48000.0, {{"resonance", 1}});
    Signal x = noise(512, 0.5f, 2);
    x[100] = INFINITY;
    Signal out = op.render(512, {x.data()}, 128);
    for (int i = 128; i < 512; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

}  // namespace
