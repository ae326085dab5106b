// Clean wavefolder: below the threshold T = 1 - 0.8 width the input passes
// (times drive), above it the magnitude becomes a triangle ripple between
// T - d/2 and T (d = 0.4 width, period 2d), normalised so the peak is +-trim.
// Non-finite input passes through unchecked.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class WavefolderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit WavefolderOp_Rt(double) {}

    void setParam(const char* name, double value) {
        const bool finite = std::isfinite(value);
        if (std::strcmp(name, "drive") == 0)
            drive_ = finite ? std::max(value, 0.01) : 1.0;
        else if (std::strcmp(name, "width") == 0)
            width_ = finite ? std::clamp(value, 0.0, 1.0) : 0.5;
        else if (std::strcmp(name, "trim") == 0)
            trim_ = dsp::dbToGain(finite ? value : 0.0);
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double d = 0.4 * width_;
        const double threshold = 1.0 - 2.0 * d;
        const double norm = 1.0 / std::max(threshold, 1e-9);
        const double gain = trim_ * norm;
        for (int i = 0; i < n; ++i) {
            double h = in[i] * drive_;
            double sign = h < 0.0 ? -1.0 : 1.0;
            double a = std::fabs(h);
            double v = a;
            if (d > 0.0 && a > threshold) {
                double m = (a - threshold) / (2.0 * d);
                v = std::fabs((m - std::floor(m)) - 0.5) * d + (1.0 - 2.5 * d);
            }
            out[i] = static_cast<float>(sign * gain * v);
        }
    }

private:
    double drive_ = 1.0;
    double width_ = 0.5;
    double trim_ = 1.0;  // linear
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_wavefolder(Registry& r) { registerOp<kelm::ops::WavefolderOp_Rt>(r, "wavefolder"); }
}  // namespace tshost
