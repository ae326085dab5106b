// Op-amp warming stage: a trapezoidal state-variable filter whose high-pass
// node saturates as y/(1 + |y|), solved in closed form per sample (the
// implicit equation y + c y/(1 + |y|) = P is a quadratic on each side of 0),
// after a 30 Hz input high-pass; out = low-pass plus a share of the saturated
// band-pass, mixed linearly with the dry input. Every control glides.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class AnalogWarmerOpAmpOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AnalogWarmerOpAmpOp_Rt(double sampleRate)
        : fs_(sampleRate > 0.0 ? sampleRate : dsp::kFallbackSampleRate),
          c80_(dsp::onePoleCoeff(0.08, fs_)),
          c30_(dsp::onePoleCoeff(0.03, fs_)),
          c20_(dsp::onePoleCoeff(0.02, fs_)),
          inputCoeff_(dsp::tptGain(30.0, fs_) / (1.0 + dsp::tptGain(30.0, fs_))) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_.target = dsp::dbToGain(std::clamp(value, -24.0, 36.0));
        else if (std::strcmp(name, "cutoff") == 0)
            cutoffHz_.target = std::clamp(value, 20.0, 0.45 * fs_);
        else if (std::strcmp(name, "resonance") == 0)
            resonance_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "bpMix") == 0)
            bpMix_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "output") == 0)
            output_.target = dsp::dbToGain(std::clamp(value, -24.0, 24.0));
    }

    void reset() {
        s1_ = s2_ = inputState_ = 0.0;
        for (auto* s : {&drive_, &cutoffHz_, &resonance_, &bpMix_, &mix_, &output_}) s->snap();
        gCutoffHz_ = kNoCutoff;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) {
            double fc = cutoffHz_.step(c30_);
            if (!(std::fabs(fc - gCutoffHz_) <= 0.5)) {
                g_ = dsp::tptGain(std::clamp(fc, 20.0, 0.45 * fs_), fs_);
                gCutoffHz_ = fc;
            }
            double outGain = output_.step(c20_);
            double bpMix = bpMix_.step(c30_);
            double mix = mix_.step(c30_);
            double drive = drive_.step(c80_);
            double resonance = resonance_.step(c30_);
            double x = in[i];
            double nIn = inputCoeff_ * x + (1.0 - inputCoeff_) * inputState_;
            double u = x - nIn;
            inputState_ = 2.0 * nIn - inputState_;
            double k = 1.0 - 0.99 * resonance;
            double p = u * drive - s2_ - (k + g_) * s1_;
            double c = g_ * (k + g_);
            double y;
            if (p >= 0.0) {
                double q = c + 1.0 - p;
                y = (std::sqrt(std::max(0.0, q * q + 4.0 * p)) - q) / 2.0;
            } else {
                double q = c + p + 1.0;
                y = (q - std::sqrt(std::max(0.0, q * q - 4.0 * p))) / 2.0;
            }
            double hp = y / (1.0 + std::fabs(y));
            double bp = g_ * hp + s1_;
            double lp = g_ * bp + s2_;
            s1_ = dsp::flushDenormal(bp + g_ * hp);
            s2_ = dsp::flushDenormal(lp + g_ * bp);
            inputState_ = dsp::flushDenormal(inputState_);
            double out1 = ((1.0 - mix) * x + (bp / (1.0 + std::fabs(bp)) * bpMix + lp) * mix) * outGain;
            out[i] = std::isfinite(out1) ? static_cast<float>(dsp::flushDenormal(out1)) : 0.0f;
        }
        if (!std::isfinite(s1_) || !std::isfinite(s2_) || !std::isfinite(inputState_)) s1_ = s2_ = inputState_ = 0.0;
    }

private:
    static constexpr double kNoCutoff = std::numeric_limits<double>::quiet_NaN();

    const double fs_;
    const double c80_, c30_, c20_;  // drive; cutoff, resonance, bpMix, mix; output
    const double inputCoeff_;       // 30 Hz trapezoidal one-pole, t / (1 + t)
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> cutoffHz_{4000.0};
    sat::Smoothed<double> resonance_{0.3};
    sat::Smoothed<double> bpMix_{0.3};
    sat::Smoothed<double> mix_{1.0};
    sat::Smoothed<double> output_{1.0};
    double g_ = 0.0;
    double gCutoffHz_ = kNoCutoff;  // the cutoff g_ belongs to
    double s1_ = 0.0, s2_ = 0.0, inputState_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_analogWarmerOpAmp(Registry& r) {
    registerOp<kelm::ops::AnalogWarmerOpAmpOp_Rt>(r, "analogWarmerOpAmp");
}
}  // namespace tshost
