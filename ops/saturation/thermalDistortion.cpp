// Distortion that grows as the stage heats: a slow thermal envelope of |x|
// sets a tanh saturation, a darkening zero-delay one-pole and a gain change;
// all controls glide.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// The rectified input feeds a slow one-pole, and its level times drift gives a heat figure for
// each sample that sets both the tanh depth and the low-pass cutoff; the gain change takes the
// same product with sign applied. setParam stores targets, and the sample loop steps the controls
// toward them. State carries over between blocks, and a null input writes silence without
// advancing it.
class ThermalDistortionOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The darkening low-pass stays below Nyquist at every rate.
    static constexpr double kMaxCutoffShare = 0.45;

    explicit ThermalDistortionOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          shapeCoeff_(dsp::onePoleCoeff(0.03, sampleRate_)),
          tauCoeff_(dsp::onePoleCoeff(0.06, sampleRate_)),
          outCoeff_(dsp::onePoleCoeff(0.02, sampleRate_)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drift") == 0)
            drift_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "tau") == 0)
            tauMs_.target = std::clamp(value, 50.0, 5000.0);
        else if (std::strcmp(name, "sign") == 0)
            sign_.target = std::clamp(value, -1.0, 1.0);
        else
            mixOut_.setParam(name, value);
    }

    void reset() {
        thermal_ = 0.0;
        lowpass_.reset();
        tauUsed_ = -1.0;
        drift_.snap();
        tauMs_.snap();
        sign_.snap();
        mixOut_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double maxCutoff = kMaxCutoffShare * sampleRate_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double drift = drift_.step(shapeCoeff_);
            double tau = tauMs_.step(tauCoeff_);
            // Spares an exp per sample while tau is steady. Comparing with the tau last used lets
            // a slow glide add up until it passes 1 ms; the negative start value forces the first
            // computation. 300 ms at 48 kHz is 14400 samples, a coefficient near 0.0000694.
            if (tauUsed_ < 0.0 || std::fabs(tau - tauUsed_) > 1.0) {
                thermalCoeff_ = 1.0 - std::exp(-1.0 / (std::max(1.0, tau) / 1000.0 * sampleRate_));
                tauUsed_ = tau;
            }
            thermal_ = dsp::flushDenormal(thermal_ + (std::fabs(x) - thermal_) * thermalCoeff_);
            double sign = sign_.step(shapeCoeff_);
            double mix = mixOut_.mix.step(shapeCoeff_);
            // Drift 0.3, sign -1 and level 0.5 give 0.4. The floor keeps a hot stage from
            // inverting the wet signal.
            double gainK = std::max(0.0, 1.0 + 4.0 * drift * sign * thermal_);
            double heat = drift * thermal_;
            double wet = x;
            // Below this the input passes unshaped and the low-pass is not run, so its state
            // holds.
            if (heat >= 1e-6) {
                double m = 30.0 * heat + 1.0;
                // Dividing by m keeps the slope at zero equal to 1 and lowers the ceiling to 1 /
                // m: heat 0.15 gives m = 5.5 and a ceiling near 0.182.
                double shaped = std::tanh(m * x) / m;
                // Heat 0.15 gives 17030 Hz, and from about 0.985 the 500 Hz floor holds. The
                // rate's cap comes last, so it wins even over that floor.
                double cutoff = std::min(std::max(500.0, (1.0 - 0.99 * heat) * 20000.0), maxCutoff);
                double g = std::tan(cutoff * dsp::kPi / sampleRate_);
                wet = lowpass_.lowpass(g / (1.0 + g), shaped);
                lowpass_.s = dsp::flushDenormal(lowpass_.s);
            }
            double y = ((1.0 - mix) * x + mix * gainK * wet) * mixOut_.output.step(outCoeff_);
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
        if (!std::isfinite(thermal_) || !std::isfinite(lowpass_.s)) {
            thermal_ = 0.0;
            lowpass_.reset();
        }
    }

private:
    const double sampleRate_;
    const double shapeCoeff_;  // 30 ms: drift, sign, mix
    const double tauCoeff_;    // 60 ms
    const double outCoeff_;    // 20 ms
    sat::Smoothed<double> drift_{0.3};
    sat::Smoothed<double> tauMs_{300.0};
    sat::Smoothed<double> sign_{-1.0};
    sat::MixAndOutput mixOut_;
    // state
    double thermal_ = 0.0;
    double thermalCoeff_ = 0.0;
    double tauUsed_ = -1.0;  // none yet
    dsp::ZdfOnePole lowpass_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_thermalDistortion(Registry& r) {
    registerOp<kelm::ops::ThermalDistortionOp_Rt>(r, "thermalDistortion");
}
}  // namespace tshost
