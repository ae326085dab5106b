// Stereo ping-pong echo: both inputs summed into one line read by a near tap
// at one delay time and a far tap at two. The near tap goes right, the far tap
// left, and the far tap, darkened by a one-pole low-pass, is fed back, so the
// echoes alternate right, left, right, ... each pair one pass darker.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/delay_line.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_pingPong(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class PingPongOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The far tap reads two delay times back: 2 x 2000 ms plus headroom.
    static constexpr double kLineSeconds = 4.5;
    // Keeps the far tap inside the line with room for its interpolation.
    static constexpr int kFarTapMargin = 4;
    // The line value is held here so a runaway loop cannot grow without bound.
    static constexpr double kLineLimit = 1.5;
    static constexpr double kGlideSeconds = 0.05;

    explicit PingPongOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          line_(delayLineLength(kLineSeconds, sampleRateHz_, 0)),
          glideCoeff_(onePoleCoeff(kGlideSeconds, sampleRateHz_)) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "time") == 0) setIfFinite(timeMs_, value, 10.0, 2000.0);
        else if (std::strcmp(name, "feedback") == 0) setIfFinite(feedback_, value, 0.0, 0.85);
        else if (std::strcmp(name, "tone") == 0) setIfFinite(toneHz_, value, 200.0, 18000.0);
        else if (std::strcmp(name, "spread") == 0) setIfFinite(spread_, value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0) setIfFinite(mix_, value, 0.0, 1.0);
    }

    void reset() {
        line_.clear();
        tone_ = 0.0;
        started_ = false;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        double targetDelay = std::max(1.0, timeMs_ * sampleRateHz_ / 1000.0);
        const double farTapLimit = line_.length() - kFarTapMargin;
        if (2.0 * targetDelay >= farTapLimit) targetDelay = 0.5 * farTapLimit;
        const double toneCoeff = 1.0 - std::exp(-kTwoPi * toneHz_ / sampleRateHz_);
        const MixGains mix = equalPowerMix(mix_);
        const double feedback = feedback_;
        const double spread = spread_;
        const double glide = glideCoeff_;
        if (!started_) {
            // The first block after creation or reset starts at its target, no glide.
            delaySamples_ = targetDelay;
            started_ = true;
        }
        double delay = delaySamples_;
        double tone = tone_;
        for (int i = 0; i < n; ++i) {
            double l = inputAt(inL, i);
            double r = inputAt(inR, i);
            delay += (targetDelay - delay) * glide;
            double nearTap = line_.readLinear(delay);
            double farTap = line_.readLinear(2.0 * delay);
            // Flushed every sample (not once per block) so the output does not
            // depend on where a run is cut into blocks.
            tone = flushDenormal(tone + (farTap - tone) * toneCoeff);
            line_.push(static_cast<float>(std::clamp(tone * feedback + 0.5 * (l + r), -kLineLimit, kLineLimit)));
            double mid = 0.5 * (nearTap + farTap);
            if (outL) outL[i] = static_cast<float>(flushDenormal(l * mix.dry + (mid + spread * (farTap - mid)) * mix.wet));
            if (outR) outR[i] = static_cast<float>(flushDenormal(r * mix.dry + (mid + spread * (nearTap - mid)) * mix.wet));
        }
        delaySamples_ = delay;
        tone_ = tone;

        // A non-finite input sample is in the line now, and would be fed back
        // for good: the echoes start again from silence.
        const bool finite = allFinite(inL, n) && allFinite(inR, n) && allFinite(outL, n) && allFinite(outR, n) &&
                            std::isfinite(tone);
        if (!finite) reset();
    }

private:
    // parameters
    double timeMs_ = 350.0;
    double feedback_ = 0.5;
    double toneHz_ = 4500.0;
    double spread_ = 1.0;
    double mix_ = 0.5;
    // fixed at construction
    const double sampleRateHz_;
    DelayLine<float> line_;
    const double glideCoeff_;
    // state
    double tone_ = 0.0;
    double delaySamples_ = 0.0;
    bool started_ = false;
};

}  // namespace kelm::ops

void tshost::ts_register_pingPong(Registry& r) { registerOp<kelm::ops::PingPongOp_Rt>(r, "pingPong"); }
