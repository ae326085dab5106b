// Inverting JFET common-source stage: square-law drain current
// Id ~ (1 - vgs/vp)^2 between pinch-off (vgs = vp) and gate conduction
// (vgs = 0.5 V), its change from the bias point divided by the
// transconductance there, so small signals see a gain of about -drive. At the
// defaults (vp -3 V, bias 1.5 V) this is exactly y = -u - u^2/3, u = drive x.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class FetStageOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit FetStageOp_Rt(double sampleRate)
        : c20_(dsp::onePoleCoeff(0.02, sampleRate)), c30_(dsp::onePoleCoeff(0.03, sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_.target = std::clamp(value, 0.0, 20.0);
        else if (std::strcmp(name, "bias") == 0)
            bias_.target = std::clamp(value, 0.0, 7.0);
        else if (std::strcmp(name, "vp") == 0)
            pinchOffV_ = std::clamp(value, -8.0, -0.5);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = std::clamp(value, 0.0, 4.0);
    }

    void reset() {
        drive_.snap();
        bias_.snap();
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double vp = pinchOffV_;
        for (int i = 0; i < n; ++i) {
            double trim = trim_.stepSnapping(c20_, 1e-30);
            double bias = std::min(0.98 * std::fabs(vp), std::max(0.0, bias_.stepSnapping(c30_, 1e-30)));
            double drive = drive_.stepSnapping(c20_, 1e-30);
            double vgs = std::min(0.5, std::max(vp, drive * dsp::inputAt(in, i) - bias));
            double c = 1.0 - bias / std::fabs(vp);
            double gm = 2.0 * c / std::fabs(vp);
            double d = 1.0 - vgs / vp;
            double y = (c * c - d * d) * (gm > 1e-6 ? 1.0 / gm : 1000000.0) * trim;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
    }

private:
    const double c20_;  // drive and trim
    const double c30_;  // bias
    double pinchOffV_ = -3.0;
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> bias_{1.5};
    sat::Smoothed<double> trim_{1.0};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fetStage(Registry& r) { registerOp<kelm::ops::FetStageOp_Rt>(r, "fetStage"); }
}  // namespace tshost
