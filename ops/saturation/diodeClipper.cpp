// Diode clipper on the inverse hyperbolic sine (the current-voltage law of a
// diode pair, normalised so the positive half reaches 1 at x = 1), with a
// material table for sharpness and linear share and an asymmetry that
// flattens the negative half.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DiodeClipperOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"material", {0, 1, 2}}}};

    struct Material {
        double sharpness;    // K, scales the drive
        double linearShare;  // B, share of the unclipped input
    };
    static constexpr std::array<Material, 3> kMaterials{{{1.0, 0.0}, {2.167, 0.12}, {0.351, 0.04}}};

    explicit DiodeClipperOp_Rt(double sampleRate) : coeff_(dsp::onePoleCoeff(0.02, sampleRate)) {}

    void setParam(const char* name, double value) {
        const bool finite = std::isfinite(value);
        if (std::strcmp(name, "drive") == 0) {
            drive_.target = finite ? std::max(value, 0.01) : 1.0;
        } else if (std::strcmp(name, "asym") == 0) {
            asym_.target = (finite && value >= 0.0) ? std::min(value, 1.0) : 0.0;
        } else if (std::strcmp(name, "material") == 0) {
            material_ = kMaterials[static_cast<std::size_t>(dsp::roundToInt(value, 0, 2, 0))];
        } else if (std::strcmp(name, "trim") == 0) {
            trim_.target = finite ? dsp::dbToGain(value) : 1.0;
        }
    }

    void reset() {
        drive_.snap();
        asym_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        if (drive_.settled() && asym_.settled() && trim_.settled())
            run<false>(in, out, n);
        else
            run<true>(in, out, n);
    }

private:
    // Smooth: false when every control sits on its target, so the curve's
    // normalisation is computed once per block instead of per sample.
    template <bool Smooth>
    void run(const float* in, float* out, int n) {
        const double blend = material_.linearShare, sharpness = material_.sharpness;
        auto drive = drive_, asym = asym_, trim = trim_;
        double k = sharpness * drive.value, norm = std::asinh(k);
        for (int i = 0; i < n; ++i) {
            if constexpr (Smooth) {
                drive.step(coeff_);
                asym.step(coeff_);
                trim.step(coeff_);
                k = sharpness * drive.value;
                norm = std::asinh(k);
            }
            double x = in[i];
            double s = x >= 0.0 ? std::asinh(k * x) : std::asinh(k * (1.0 - asym.value) * x);
            out[i] = static_cast<float>((blend * x + (s / norm) * (1.0 - blend)) * trim.value);
        }
        if constexpr (Smooth) {
            drive.settle();
            asym.settle();
            trim.settle();
            drive_ = drive;
            asym_ = asym;
            trim_ = trim;
        }
    }

    const double coeff_;
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> asym_{0.0};
    sat::Smoothed<double> trim_{1.0};
    Material material_ = kMaterials[0];
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_diodeClipper(Registry& r) { registerOp<kelm::ops::DiodeClipperOp_Rt>(r, "diodeClipper"); }
}  // namespace tshost
