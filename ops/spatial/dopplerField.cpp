// A source circling a centre at "speedHz" revolutions per second, heard from
// a listener "listenerDistM" away: the distance sets a delay at 343 m/s (the
// Doppler shift), a 1/distance gain and an air low-pass that closes with
// distance. Parameters are stored raw and cleaned at the start of each block;
// the smoothed values glide with 10 ms.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/common/param_intake.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_dopplerField(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class DopplerFieldOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kSpeedOfSound = 343.0;
    static constexpr double kClosest = 0.05;
    // The farthest source the clamps allow: listener 50 m plus radius 10 m.
    static constexpr double kFarthest = 60.0;
    static constexpr int kMinLineLength = 16384;

    explicit DopplerFieldOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          line_(std::max(kMinLineLength, nextPowerOfTwo(ceilSamples(kFarthest / kSpeedOfSound * sampleRateHz_) + 2))),
          glideKeep_(std::exp(-1.0 / (0.01 * sampleRateHz_))) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "speedHz") == 0) raw_.speed = value;
        else if (std::strcmp(name, "radiusM") == 0) raw_.radius = value;
        else if (std::strcmp(name, "listenerDistM") == 0) raw_.distance = value;
        else if (std::strcmp(name, "airAbsorption") == 0) raw_.air = value;
        else if (std::strcmp(name, "mix") == 0) raw_.mix = value;
        else if (std::strcmp(name, "output") == 0) raw_.output = value;
    }

    void reset() {
        line_.clear();
        angle_ = 0.0;
        airState_ = 0.0;
        smoothed_ = kDefaults;
        started_ = false;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const Values target = cleaned();
        if (!started_) {
            smoothed_ = target;
            started_ = true;
        }
        const double move = 1.0 - glideKeep_;
        // The air filter's tangent stays below pi/2 at every rate.
        const double airCeiling = 0.45 * sampleRateHz_;
        Values v = smoothed_;
        double s = airState_, angle = angle_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            v.speed += (target.speed - v.speed) * move;
            v.radius += (target.radius - v.radius) * move;
            v.distance += (target.distance - v.distance) * move;
            v.air += (target.air - v.air) * move;
            v.mix += (target.mix - v.mix) * move;
            v.output += (target.output - v.output) * move;
            line_.push(x);
            const double r = v.radius, d = v.distance;
            const double dist = std::max(kClosest, std::sqrt(r * r - 2.0 * r * d * std::cos(angle) + d * d));
            // One sample more: the current input is already in the line.
            const double delayed = line_.readLinear(dist / kSpeedOfSound * sampleRateHz_ + 1.0) / dist;
            const double fc = std::min(18000.0 * std::exp(-v.air * dist), airCeiling);
            const double g = std::tan(kPi * fc / sampleRateHz_);
            const double step = (delayed - s) * (g / (1.0 + g));
            const double y = s + step;
            s = y + step;
            const MixGains mix = equalPowerMix(v.mix);
            double o = v.output * (x * mix.dry + y * mix.wet);
            o = std::isfinite(o) ? std::clamp(flushDenormal(o), -4.0, 4.0) : 0.0;
            out[i] = static_cast<float>(o);
            angle += kTwoPi * v.speed / sampleRateHz_;
            if (angle >= kTwoPi) angle -= kTwoPi;
        }
        smoothed_ = v;
        angle_ = angle;
        // The air filter is the one recursion: a non-finite state starts again from silence.
        airState_ = std::isfinite(s) ? flushDenormal(s) : 0.0;
    }

private:
    // The six parameters; "output" in dB as stored, as a linear gain once cleaned.
    struct Values {
        double speed, radius, distance, air, mix, output;
    };
    static constexpr Values kDefaults{2.0, 0.5, 3.0, 0.3, 1.0, 1.0};

    Values cleaned() const {
        return {cleanedParam(raw_.speed, 2.0, 0.0, 10.0),
                cleanedParam(raw_.radius, 0.5, 0.05, 10.0),
                cleanedParam(raw_.distance, 3.0, 0.5, 50.0),
                cleanedParam(raw_.air, 0.3, 0.0, 1.0),
                cleanedParam(raw_.mix, 1.0, 0.0, 1.0),
                std::pow(10.0, cleanedParam(raw_.output, 0.0, -12.0, 12.0) / 20.0)};
    }

    const double sampleRateHz_;
    DelayLine<double> line_;
    const double glideKeep_;
    Values raw_{2.0, 0.5, 3.0, 0.3, 1.0, 0.0};
    Values smoothed_ = kDefaults;
    bool started_ = false;
    double angle_ = 0.0;
    double airState_ = 0.0;
};

}  // namespace kelm::ops

void tshost::ts_register_dopplerField(Registry& r) {
    registerOp<kelm::ops::DopplerFieldOp_Rt>(r, "dopplerField");
}
