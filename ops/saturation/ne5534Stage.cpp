// Op-amp gain stage: gain, a cube-root soft limit toward the supply rail whose
// knee hardens (by up to 15 %) with the content above about 2 kHz, and a slew
// limit of 13 V/us less 7 V/us across 0 .. 22 pF of compensation. The output
// is written unscreened: the stage is bounded by its rail and slew already.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Ne5534StageOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Ne5534StageOp_Rt(double sampleRate)
        : fs_(sampleRate > 0.0 ? sampleRate : dsp::kFallbackSampleRate),
          c20_(dsp::onePoleCoeff(0.02, fs_)),
          c30_(dsp::onePoleCoeff(0.03, fs_)),
          trackCoeff_(dsp::kTwoPi * 2000.0 / fs_ / (1.0 + dsp::kTwoPi * 2000.0 / fs_)) {
        updateRailAndSlew();
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0) {
            drive_.target = dsp::dbToGain(std::clamp(value, 0.0, 36.0));
        } else if (std::strcmp(name, "railV") == 0) {
            railV_ = std::clamp(value, 5.0, 22.0);
            updateRailAndSlew();
        } else if (std::strcmp(name, "compPf") == 0) {
            compPf_ = std::clamp(value, 0.0, 22.0);
            updateRailAndSlew();
        } else if (std::strcmp(name, "character") == 0) {
            character_.target = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_.target = dsp::dbToGain(std::clamp(value, -48.0, 48.0));
        }
    }

    void reset() {
        track_ = previous_ = 0.0;
        drive_.snap();
        character_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        double q = track_, p = previous_;
        for (int i = 0; i < n; ++i) {
            double a = drive_.stepSnapping(c20_, 1e-30) * in[i];
            double character = character_.stepSnapping(c30_, 1e-30);
            if (character > 0.0) {
                q += (a - q) * trackCoeff_;
                double treble = std::fabs(a - q);
                double d = (1.0 + 0.15 * std::min(1.0, 2.0 * treble)) * a / rail_;
                a += (rail_ * d / std::cbrt(1.0 + std::fabs(d * d * d)) - a) * character;
                a = std::clamp(a, p - slewStep_, p + slewStep_);
            }
            out[i] = static_cast<float>(trim_.stepSnapping(c20_, 1e-30) * a);
            p = a;
        }
        // A non-finite input would stick in the tracker and the slew memory.
        track_ = std::isfinite(q) ? q : 0.0;
        previous_ = std::isfinite(p) ? p : 0.0;
    }

private:
    // Rail r = railV - 2 (at least 0.5); slew step h in volts per sample.
    void updateRailAndSlew() {
        rail_ = std::max(0.5, ((railV_ - 15.0) / 3.0 * 6.0 + 26.0) * 0.5);
        slewStep_ = (13.0 - 7.0 * compPf_ / 22.0) * 1000000.0 / fs_;
    }

    const double fs_;
    const double c20_;         // drive and trim
    const double c30_;         // character
    const double trackCoeff_;  // trapezoidal one-pole at 2 kHz, w / (1 + w)
    double railV_ = 18.0;
    double compPf_ = 0.0;
    double rail_ = 16.0;
    double slewStep_ = 0.0;
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> character_{1.0};
    sat::Smoothed<double> trim_{1.0};
    double track_ = 0.0;     // q, the 2 kHz tracker
    double previous_ = 0.0;  // p, the previous limited value
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ne5534Stage(Registry& r) { registerOp<kelm::ops::Ne5534StageOp_Rt>(r, "ne5534Stage"); }
}  // namespace tshost
