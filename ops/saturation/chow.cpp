// Cubic soft clipper behind a dead band around zero (the input is pushed
// through a step of +-h at zero, as a crossover-notched stage would), with a
// linear dry/wet mix. Single precision throughout.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ChowOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ChowOp_Rt(double sampleRate)
        : sampleRate_(static_cast<float>(sampleRate)),
          coeff_(1.0f - std::exp(-1.0f / (0.02f * sampleRate_))) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        v = std::clamp(v, 0.0f, 1.0f);
        if (std::strcmp(name, "drive") == 0)
            drive_.target = v;
        else if (std::strcmp(name, "dropoutWidth") == 0)
            width_.target = v;
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = v;
    }

    void reset() {
        drive_.snap();
        width_.snap();
        mix_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (drive_.settled() && width_.settled() && mix_.settled())
            run<false>(in, out, n);
        else
            run<true>(in, out, n);
    }

private:
    // Smooth: false when every control sits on its target (the smoothing
    // would add exactly nothing), so the loop has no carried dependency.
    template <bool Smooth>
    void run(const float* in, float* out, int n) {
        auto drive = drive_, width = width_, mix = mix_;
        for (int i = 0; i < n; ++i) {
            float x = dsp::inputAt(in, i);
            float d = Smooth ? drive.step(coeff_) : drive.value;
            float w = Smooth ? width.step(coeff_) : width.value;
            float m = Smooth ? mix.step(coeff_) : mix.value;
            float r = 0.5f + 7.5f * d;
            float s = shape(r * x, 0.5f * w);
            out[i] = (1.0f - m) * x + m * 1.5f * s / std::max(r, 0.5f);
        }
        if constexpr (Smooth) {
            drive.settle();
            width.settle();
            mix.settle();
            drive_ = drive;
            width_ = width;
            mix_ = mix;
        }
    }

    // Dead band of half-width h, then z - z^3/3 scaled so the curve meets +-1 at z = 1.
    // Written with clamps rather than branches: at z = 0 it gives h, at z = 1
    // h + k 2/3 = 1, as the piecewise form does.
    static float shape(float u, float h) {
        float z = std::clamp(std::fabs(u) - h, 0.0f, 1.0f);
        float k = 1.5f * (1.0f - h);
        float s = std::copysign(h + k * (z - z * z * z / 3.0f), u);
        return u == 0.0f ? 0.0f : s;
    }

    const float sampleRate_;
    const float coeff_;
    sat::Smoothed<float> drive_{0.3f};
    sat::Smoothed<float> width_{0.0f};
    sat::Smoothed<float> mix_{0.5f};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chow(Registry& r) { registerOp<kelm::ops::ChowOp_Rt>(r, "chow"); }
}  // namespace tshost
