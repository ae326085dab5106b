// Analog path around an early sampler's converter: two zero-delay one-pole
// low-passes whose cutoff falls as the level rises (bandwidth / (|x| B + 1),
// never below 200 Hz), then tanh saturation whose strength follows the same
// "body" control. Linear dry/wet; every control glides.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SamplerNonlinearityOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kMinBandwidthHz = 1000.0;
    static constexpr double kMaxBandwidthShare = 0.45;  // of the sample rate: keeps tan below pi/2
    static constexpr double kMinCutoffHz = 200.0;

    explicit SamplerNonlinearityOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          slowCoeff_(dsp::onePoleCoeff(0.03, sampleRate_)),
          outCoeff_(dsp::onePoleCoeff(0.02, sampleRate_)),
          bandwidth_(limitBandwidth(18000.0)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bandwidth") == 0)
            bandwidth_.target = limitBandwidth(value);
        else if (std::strcmp(name, "body") == 0)
            body_.target = std::clamp(value, 0.0, 100.0);
        else if (std::strcmp(name, "boot") == 0)
            boot_.target = std::clamp(value, 0.0, 1.0);
        else
            mixOut_.setParam(name, value);
    }

    void reset() {
        lp1_.reset();
        lp2_.reset();
        bandwidth_.snap();
        body_.snap();
        boot_.snap();
        mixOut_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double piOverFs = dsp::kPi / sampleRate_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double bandwidth = bandwidth_.step(slowCoeff_);
            double body = body_.step(slowCoeff_);
            double boot = boot_.step(slowCoeff_);
            double mix = mixOut_.mix.step(slowCoeff_);
            double gain = mixOut_.output.step(outCoeff_);
            double b = (1.0 - boot) * body;
            double fc = bandwidth / (std::fabs(x) * b + 1.0);
            double g = std::tan(std::max(kMinCutoffHz, fc) * piOverFs);
            double G = g / (1.0 + g);
            double y = lp2_.lowpass(G, lp1_.lowpass(G, x));
            lp1_.s = dsp::flushDenormal(lp1_.s);
            lp2_.s = dsp::flushDenormal(lp2_.s);
            double k = 0.2 * b;
            if (k > 1e-9) y = std::tanh(y * k) / k;
            double o = ((1.0 - mix) * x + mix * y) * gain;
            out[i] = std::isfinite(o) ? static_cast<float>(dsp::flushDenormal(o)) : 0.0f;
        }
        if (!std::isfinite(lp1_.s) || !std::isfinite(lp2_.s)) {
            lp1_.reset();
            lp2_.reset();
        }
    }

private:
    // Cutoffs at or past Nyquist would make the zero-delay one-poles unstable;
    // from 40 kHz up the upper limit never binds on the default.
    double limitBandwidth(double hz) const { return std::min(std::max(hz, kMinBandwidthHz), kMaxBandwidthShare * sampleRate_); }

    const double sampleRate_;
    const double slowCoeff_;  // 30 ms
    const double outCoeff_;   // 20 ms
    sat::Smoothed<double> bandwidth_;
    sat::Smoothed<double> body_{25.0};
    sat::Smoothed<double> boot_{0.0};
    sat::MixAndOutput mixOut_;
    dsp::ZdfOnePole lp1_, lp2_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_samplerNonlinearity(Registry& r) {
    registerOp<kelm::ops::SamplerNonlinearityOp_Rt>(r, "samplerNonlinearity");
}
}  // namespace tshost
