// Dispersive spring reverb: the mono sum feeds a low loop (a cascade of long
// all-pass stages that chirps, then a low-pass) and a high loop (a cascade of
// one-sample all-passes); each loop then passes two Schroeder diffusers. The
// low path goes to both sides in phase, the high path in opposite phase. Fully
// wet; float arithmetic.

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_spring(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

// Setters store clamped values, recompute() turns them into whole-sample delays and coefficients,
// and process() uses only those. Every delay line is indexed by the one counter clock_, so they
// must all be cleared together.
class SpringOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The longest stage delay, 120, is the nominal 40 samples times the top chirpRate of 3, and it
    // stays inside the 128-sample stage.
    static constexpr int kMaxLowStages = 60, kLowStageSize = 128, kMaxLowStageDelay = 120;
    static constexpr int kMaxHighStages = 40, kHighStageSize = 4;
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"numStagesLF", tshost::WholeNumbers{0, kMaxLowStages}},
         {"numStagesHF", tshost::WholeNumbers{0, kMaxHighStages}}}};
    // Diffusers: 5 and 12.7 ms on the low path, 1.7 and 3.3 ms on the high path.
    static constexpr std::array<double, 4> kDiffuserMs{5.0, 12.7, 1.7, 3.3};
    static constexpr std::array<float, 4> kDiffuserGains{0.7f, 0.65f, 0.7f, 0.65f};

    explicit SpringOp_Rt(double sampleRate)
        : fs_(validRateFloat(sampleRate)), lowStages_(kMaxLowStages), highStages_(kMaxHighStages) {
        // All 60 and 40 stages get memory here, so a later change of stage count allocates
        // nothing.
        for (auto& stage : lowStages_) stage.allocate(kLowStageSize);
        for (auto& stage : highStages_) stage.allocate(kHighStageSize);
        for (auto& line : loops_) line.allocate(ceilSamples(0.12 * fs_) + 2);
        for (int k = 0; k < 4; ++k) {
            diffusers_[k].allocate(ceilSamples(0.02 * fs_) + 2);
            diffuserDelays_[k] = delayAtLeastOne(kDiffuserMs[k] * fs_ / 1000.0, diffusers_[k].size() - 2);
        }
        // Must follow the allocations, because the loop delays are capped by the size of loops_.
        recompute();
    }

    void setParam(const char* name, double value) {
        // Narrowed before the check, so a double beyond float range, such as 1e300, is dropped
        // along with NaN and infinity.
        const float v = static_cast<float>(value);
        if (name == nullptr || !std::isfinite(v)) return;
        if (std::strcmp(name, "decay") == 0) {
            // The all-passes have unit gain and the low-pass at most that, so a decay below 1
            // keeps both loops dying away.
            decay_ = std::clamp(v, 0.0f, 0.95f);
        } else if (std::strcmp(name, "dispersion") == 0) {
            dispersion_ = std::clamp(v, 0.0f, 0.9f);
            recompute();
        } else if (std::strcmp(name, "transitionHz") == 0) {
            transitionHz_ = std::clamp(v, 500.0f, 12000.0f);
            recompute();
        } else if (std::strcmp(name, "chirpRate") == 0) {
            chirpRate_ = std::clamp(v, 0.3f, 3.0f);
            recompute();
        } else if (std::strcmp(name, "numStagesLF") == 0) {
            lowCount_ = static_cast<int>(truncToInt(v, 0, kMaxLowStages, 0));
        } else if (std::strcmp(name, "numStagesHF") == 0) {
            highCount_ = static_cast<int>(truncToInt(v, 0, kMaxHighStages, 0));
        } else if (std::strcmp(name, "mixLF") == 0) {
            mixLow_ = std::clamp(v, 0.0f, 1.0f);
        } else if (std::strcmp(name, "mixHF") == 0) {
            mixHigh_ = std::clamp(v, 0.0f, 1.0f);
        }
    }

    // Delays and coefficients only: the tail carries on across a change.
    void recompute() {
        lowStageDelay_ = delayAtLeastOne(40.0 * chirpRate_, kMaxLowStageDelay);
        lowCoeff_ = std::clamp(dispersion_, -0.95f, 0.95f);
        highCoeff_ = std::clamp(-dispersion_, -0.95f, 0.95f);
        for (int k = 0; k < 2; ++k) {
            const double seconds = k == 0 ? 0.055 : 0.061;
            // At 48 kHz and chirpRate 1 the loops take 2640 and 2928 samples, so their echoes do
            // not coincide. At chirpRate 3 the second asks for 0.183 s, more than the 0.12 s
            // allocated, and the cap shortens it.
            loopDelays_[k] = delayAtLeastOne(seconds * fs_ * chirpRate_, static_cast<int>(0.8 * loops_[k].size()));
        }
        // One-pole coefficient: 4300 Hz at 48 kHz keeps about 0.57 of the old value per sample.
        // The 0.45 limit matters only at rates below about 26.7 kHz.
        lowPassKeep_ = std::exp(-static_cast<float>(kTwoPi) * std::min(transitionHz_, 0.45f * fs_) / fs_);
    }

    // Clears signal state only; parameters, delays and coefficients stay as set.
    void reset() {
        for (auto& stage : lowStages_) stage.clear();
        for (auto& stage : highStages_) stage.clear();
        for (auto& line : loops_) line.clear();
        for (auto& line : diffusers_) line.clear();
        clock_ = 0;
        lowPass_ = 0.0f;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        uint32_t clock = clock_;
        float lp = lowPass_;
        for (int i = 0; i < n; ++i) {
            const float x = 0.5f * (inputAt(inL, i) + inputAt(inR, i));
            // Stage form (g + z^-D) / (1 + g z^-D): the lattice stage with -g.
            float u = x - decay_ * loops_[0].read(clock, loopDelays_[0]);
            // With g = 0.65 and D = 40, a stage delays DC by about 8.5 samples but fs/80 (600 Hz
            // at 48 kHz) by about 189; summed over the cascade, this spread is the chirp. A count
            // of 0 passes u through.
            for (int s = 0; s < lowCount_; ++s) u = allpassStage(lowStages_[s], clock, lowStageDelay_, -lowCoeff_, u);
            lp = lowPassKeep_ * lp + (1.0f - lowPassKeep_) * u;
            // Stored after the low-pass, so each trip round the loop gets darker. The loop was
            // read before this write, which is why its delay must be at least 1.
            loops_[0].write(clock, lp);
            const float wetLow = diffuse(1, clock, diffuse(0, clock, lp));
            float h = x - decay_ * loops_[1].read(clock, loopDelays_[1]);
            for (int s = 0; s < highCount_; ++s) h = allpassStage(highStages_[s], clock, 1, -highCoeff_, h);
            loops_[1].write(clock, h);
            const float wetHigh = diffuse(3, clock, diffuse(2, clock, h));
            // In a mono sum of the outputs the high path cancels and twice the low path remains.
            if (outL) outL[i] = mixLow_ * wetLow + mixHigh_ * wetHigh;
            if (outR) outR[i] = mixLow_ * wetLow - mixHigh_ * wetHigh;
            ++clock;
        }
        clock_ = clock;
        lowPass_ = lp;
        // The loops feed back: a non-finite state starts again from silence.
        if (!std::isfinite(lp) || !allFinite(outL, n) || !allFinite(outR, n)) reset();
    }

private:
    // round(samples), 1 below 2, at most `longest`.
    static int delayAtLeastOne(double samples, int longest) {
        // For example 2639.6 gives 2640, while 0.3 gives 1.
        const int64_t d = roundToInt(samples, 0, longest, 1);
        return static_cast<int>(d < 2 ? 1 : d);
    }

    float diffuse(int k, uint32_t clock, float u) {
        return allpassStage(diffusers_[k], clock, diffuserDelays_[k], kDiffuserGains[k], u);
    }

    const float fs_;
    std::vector<RingBuffer> lowStages_, highStages_;
    std::array<RingBuffer, 2> loops_;
    std::array<RingBuffer, 4> diffusers_;
    std::array<int, 4> diffuserDelays_{};
    std::array<int, 2> loopDelays_{};
    uint32_t clock_ = 0;
    float decay_ = 0.7f, dispersion_ = 0.65f, transitionHz_ = 4300.0f, chirpRate_ = 1.0f;
    int lowCount_ = 30, highCount_ = 12;
    float mixLow_ = 1.0f, mixHigh_ = 0.3f;
    int lowStageDelay_ = 40;
    // The two coefficients are always of opposite sign, so the cascades disperse in opposite
    // directions from DC: low stages delay it least, high stages most.
    float lowCoeff_ = 0.65f, highCoeff_ = -0.65f, lowPassKeep_ = 0.0f;
    float lowPass_ = 0.0f;
};

}  // namespace kelm::ops

void tshost::ts_register_spring(Registry& r) { registerOp<kelm::ops::SpringOp_Rt>(r, "spring"); }
