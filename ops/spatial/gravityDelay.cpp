// A delay that grows with the square of the time since its last restart, so
// the echo falls in pitch by about gravity x t cents, faster and faster; the
// fall restarts at the line's limit or, in fall mode, at "fallMax". Feedback
// through a one-pole low-pass, input through a one-pole high-pass. Parameters
// are stored raw and cleaned at the start of each block; the smoothed values
// glide with 10 ms.

#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/common/param_intake.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_gravityDelay(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class GravityDelayOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    static constexpr int kMinLineLength = 65536;
    static constexpr int kRestartMargin = 100;
    // Delay growth per unit of gravity: ln 2 / 1200, one cent per second per unit.
    static constexpr double kCentsPerGravity = 0.69314718055994531 / 1200.0;

    // The line holds the longest base delay (1000 ms) with room for a fall.
    explicit GravityDelayOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          line_(std::max(kMinLineLength, nextPowerOfTwo(ceilSamples(fs_) + 2 * kRestartMargin))),
          restartLimit_(line_.length() - kRestartMargin) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "delayMs") == 0) raw_.delayMs = value;
        else if (std::strcmp(name, "gravity") == 0) raw_.gravity = value;
        else if (std::strcmp(name, "mode") == 0) rawMode_ = value;
        else if (std::strcmp(name, "fallMax") == 0) rawFallMax_ = value;
        else if (std::strcmp(name, "highpass") == 0) raw_.highpass = value;
        else if (std::strcmp(name, "feedback") == 0) raw_.feedback = value;
        else if (std::strcmp(name, "cutoff") == 0) raw_.cutoff = value;
        else if (std::strcmp(name, "mix") == 0) raw_.mix = value;
        else if (std::strcmp(name, "output") == 0) raw_.output = value;
    }

    void reset() {
        line_.clear();
        sinceRestart_ = 0;
        lowPass_ = highPassLow_ = 0.0;
        started_ = false;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const Values target = cleaned();
        if (!started_) {
            smoothed_ = target;
            started_ = true;
        }
        const bool fallMode = std::isfinite(rawMode_) && roundToInt(rawMode_, kIntMin, kIntMax, 0) >= 1;
        const double fallMax = cleanedParam(rawFallMax_, 150.0, 25.0, 400.0);
        const double a = 1.0 - std::exp(-1.0 / (0.01 * fs_));
        // Both cut-offs stay below 0.45 of the rate, so their tangents stay finite and positive.
        const double ceiling = 0.45 * fs_;
        Values v = smoothed_;
        double s = lowPass_, h = highPassLow_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            v.delayMs += (target.delayMs - v.delayMs) * a;
            v.gravity += (target.gravity - v.gravity) * a;
            v.highpass += (target.highpass - v.highpass) * a;
            v.feedback += (target.feedback - v.feedback) * a;
            v.cutoff += (target.cutoff - v.cutoff) * a;
            v.mix += (target.mix - v.mix) * a;
            v.output += (target.output - v.output) * a;
            const double t = static_cast<double>(sinceRestart_) / fs_;
            const double base = v.delayMs * fs_ / 1000.0;
            const double grown = base + v.gravity * kCentsPerGravity * 0.5 * t * t * fs_;
            const double fall = v.gravity * 0.5 * t * t;
            const bool restart = grown > restartLimit_ || (fallMode && fall >= fallMax);
            const double wetLevel = fallMode ? std::max(0.4, 1.0 - 0.6 * fall / fallMax) : 1.0;
            const double tap = line_.readLinear(restart ? base : grown);
            const double y = trapezoidalLowPass(s, tap, std::min(v.cutoff, ceiling));
            const double hp = x - trapezoidalLowPass(h, x, std::min(v.highpass, ceiling));
            line_.push(v.feedback * y * wetLevel + hp);
            const MixGains mix = equalPowerMix(v.mix);
            const double o = v.output * (mix.dry * x + mix.wet * y * wetLevel);
            out[i] = static_cast<float>(std::isfinite(o) ? std::clamp(flushDenormal(o), -4.0, 4.0) : 0.0);
            sinceRestart_ = restart ? 1 : sinceRestart_ + 1;
        }
        smoothed_ = v;
        // The filters feed back: a non-finite state starts again from silence.
        if (!std::isfinite(s + h)) {
            line_.clear();
            s = h = 0.0;
        }
        lowPass_ = flushDenormal(s);
        highPassLow_ = flushDenormal(h);
    }

private:
    // The smoothed parameters; "output" in dB as stored, as a linear gain once cleaned.
    struct Values {
        double delayMs, gravity, highpass, feedback, cutoff, mix, output;
    };

    Values cleaned() const {
        return {cleanedParam(raw_.delayMs, 250.0, 10.0, 1000.0),
                cleanedParam(raw_.gravity, 40.0, 0.0, 200.0),
                cleanedParam(raw_.highpass, 20.0, 20.0, 2000.0),
                cleanedParam(raw_.feedback, 0.5, 0.0, 0.9),
                cleanedParam(raw_.cutoff, 8000.0, 500.0, 20000.0),
                cleanedParam(raw_.mix, 1.0, 0.0, 1.0),
                std::pow(10.0, cleanedParam(raw_.output, 0.0, -12.0, 12.0) / 20.0)};
    }

    // One-pole low-pass in the trapezoidal form; returns the output, updates the state.
    double trapezoidalLowPass(double& state, double x, double hz) const {
        const double t = std::tan(kPi * hz / fs_);
        const double step = (x - state) * (t / (1.0 + t));
        const double y = state + step;
        state = y + step;
        return y;
    }

    const double fs_;
    DelayLine<double> line_;
    const double restartLimit_;
    Values raw_{250.0, 40.0, 20.0, 0.5, 8000.0, 1.0, 0.0};
    double rawMode_ = 0.0, rawFallMax_ = 150.0;
    Values smoothed_{};
    bool started_ = false;
    // Samples since the last restart: 64 bits, so a fall never overflows it.
    int64_t sinceRestart_ = 0;
    double lowPass_ = 0.0, highPassLow_ = 0.0;
};

}  // namespace kelm::ops

void tshost::ts_register_gravityDelay(Registry& r) { registerOp<kelm::ops::GravityDelayOp_Rt>(r, "gravityDelay"); }
