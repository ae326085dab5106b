// Precedence-effect widener: the input folded to mono plays undelayed on one
// side and, up to 50 ms later at its own level, on the other. Float arithmetic
// throughout; the delay, level and mix glide.

#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_haas(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

// setParam only moves targets; process glides the working values towards them once per sample, and
// reset makes the two equal.
class HaasOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"side", {0, 1}}}};

    static constexpr float kMaxDelayMs = 50.0f;

    // The line covers 50 ms plus two samples for interpolation, rounded up to a power of two: at
    // 48 kHz, 2400 + 2 gives 4096.
    explicit HaasOp_Rt(double sampleRate)
        : fs_(validRateFloat(sampleRate)),
          line_(std::max(4, nextPowerOfTwo(ceilSamples(0.05 * fs_) + 2))),
          delayCoeff_(glideCoeff(0.05f)),
          levelCoeff_(glideCoeff(0.005f)) {}

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        // A NaN let through here would pass the clamps and stay in the glides for good.
        if (name == nullptr || !std::isfinite(v)) return;
        if (std::strcmp(name, "delayMs") == 0) {
            delayTarget_ = std::clamp(v, 0.0f, kMaxDelayMs);
        } else if (std::strcmp(name, "levelDb") == 0) {
            levelTarget_ = std::clamp(v, -24.0f, 10.0f);
        } else if (std::strcmp(name, "side") == 0) {
            // The sides swap at once; unlike the other parameters this one has no glide.
            leftDelayed_ = switchOn(v);
        } else if (std::strcmp(name, "mix") == 0) {
            mixTarget_ = std::clamp(v, 0.0f, 1.0f);
        }
    }

    // Parameters survive; the glides jump to their targets, so the next block starts without a
    // sweep.
    void reset() {
        line_.clear();
        delayMs_ = delayTarget_;
        levelDb_ = levelTarget_;
        mix_ = mixTarget_;
    }

    // The delayed side's lag rounded up, as the document's delay sets it.
    int latency() const { return static_cast<int>(truncToInt(std::ceil(delayMs_ * 0.001f * fs_), 0, kIntMax, 0)); }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        // Two short of the length, so the second interpolation tap, k + 2, stays within the line.
        const int64_t longest = line_.length() - 2;
        for (int i = 0; i < n; ++i) {
            const float m = (inputAt(inL, i) + inputAt(inR, i)) * 0.5f;
            line_.push(m);
            delayMs_ += (delayTarget_ - delayMs_) * delayCoeff_;
            levelDb_ += (levelTarget_ - levelDb_) * levelCoeff_;
            mix_ += (mixTarget_ - mix_) * levelCoeff_;
            const float delay = delayMs_ * 0.001f * fs_;
            // Splits the delay into whole samples and a fraction: 864.25 gives k = 864 and u =
            // 0.25, a quarter of the way from tap 865 to tap 866.
            const int64_t k = floorToInt(delay, 0, longest, 0);
            const float u = delay - static_cast<float>(k);
            // The newest sample is already in the line: a delay of 0 returns m.
            const float near = line_.tap(k + 1);
            const float tap = near + (line_.tap(k + 2) - near) * u;
            // Level scales only the delayed part; at mix 0 this side equals the direct one, m.
            const float wet = tap * std::pow(10.0f, levelDb_ / 20.0f) * mix_ + (1.0f - mix_) * m;
            float* delayedOut = leftDelayed_ ? outL : outR;
            float* directOut = leftDelayed_ ? outR : outL;
            if (delayedOut) delayedOut[i] = wet;
            if (directOut) directOut[i] = m;
        }
    }

private:
    // One-pole step per sample, covering about 63% of the distance in the given time: 5 ms at 48
    // kHz gives about 0.0042.
    float glideCoeff(float seconds) const { return 1.0f - std::exp(-1.0f / (seconds * fs_)); }

    // Must stay declared before the line and the coefficients, whose initialisers read it.
    const float fs_;
    DelayLine<float> line_;
    const float delayCoeff_, levelCoeff_;
    float delayTarget_ = 18.0f, levelTarget_ = 0.0f, mixTarget_ = 1.0f;
    float delayMs_ = 18.0f, levelDb_ = 0.0f, mix_ = 1.0f;
    bool leftDelayed_ = false;
};

}  // namespace kelm::ops

void tshost::ts_register_haas(Registry& r) { registerOp<kelm::ops::HaasOp_Rt>(r, "haas"); }
