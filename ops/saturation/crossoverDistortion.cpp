// Class-B crossover distortion: the gain near zero is bent by a Gaussian
// notch (bias < 0) or bump (bias > 0) of the given width, returning to unity
// as |x| grows past it; linear dry/wet and an output trim, all glided.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each sample is multiplied by 1 + bias * exp(-(x / width)^2), then blended with the dry input and
// trimmed. setParam only moves the targets of the four smoothed controls; process steps them once
// per sample, and reset snaps them. The shape depends on the current sample alone, so the glides
// are the only state carried between blocks.
class CrossoverDistortionOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CrossoverDistortionOp_Rt(double sampleRate)
        : shapeCoeff_(dsp::onePoleCoeff(0.03, dsp::validRate(sampleRate))),
          trimCoeff_(dsp::onePoleCoeff(0.02, dsp::validRate(sampleRate))) {}

    // Targets are limited here because process does not check them: a width of at least 0.001
    // keeps x / width away from a division by zero. Trim arrives in decibels but glides as a
    // linear gain.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bias") == 0)
            bias_.target = std::clamp(value, -1.0, 1.0);
        else if (std::strcmp(name, "width") == 0)
            width_.target = std::clamp(value, 0.001, 1.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dsp::dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        bias_.snap();
        width_.snap();
        mix_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double bias = bias_.step(shapeCoeff_);
            double width = width_.step(shapeCoeff_);
            double r = x / width;
            double e = std::exp(-r * r);
            double mix = mix_.step(shapeCoeff_);
            double trim = trim_.step(trimCoeff_);
            // At the default bias -0.3 and width 0.15 the wet gain is 0.7 near zero, about 0.89 at
            // x = 0.15 (e = 0.368) and about 0.99 at x = 0.3.
            double y = trim * ((1.0 - mix) * x + (e * bias + 1.0) * x * mix);
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
    }

private:
    const double shapeCoeff_;  // 30 ms, bias, width and mix
    const double trimCoeff_;   // 20 ms
    sat::Smoothed<double> bias_{-0.3};
    sat::Smoothed<double> width_{0.15};
    sat::Smoothed<double> mix_{1.0};
    sat::Smoothed<double> trim_{1.0};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_crossoverDistortion(Registry& r) {
    registerOp<kelm::ops::CrossoverDistortionOp_Rt>(r, "crossoverDistortion");
}
}  // namespace tshost
