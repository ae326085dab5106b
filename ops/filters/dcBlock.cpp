// DC-blocking high-pass y = x - x1 + R y1 with the pole radius R = exp(-2 pi fc/fs).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class DcBlockOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit DcBlockOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recompute(); }

    // Clamped to 0.01 .. 0.45 fs and stored clamped; a non-finite value is
    // ignored (a clamp would let NaN through into the pole radius).
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "cutoff") == 0 && std::isfinite(value)) {
            cutoffHz_ = std::clamp(value, 0.01, 0.45 * sampleRateHz_);
            recompute();
        }
    }

    void reset() { x1_ = y1_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double r = r_;
        double x1 = x1_, y1 = y1_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double y = flushDenormal(r * y1 + (x - x1));
            x1 = x;
            y1 = y;
            out[i] = static_cast<float>(y);
        }
        const bool finite = std::isfinite(x1) && std::isfinite(y1);
        x1_ = finite ? x1 : 0.0;
        y1_ = finite ? y1 : 0.0;
    }

private:
    void recompute() { r_ = std::exp(-kTwoPi * cutoffHz_ / sampleRateHz_); }

    const double sampleRateHz_;
    // parameters
    double cutoffHz_ = 10.0;
    // coefficients
    double r_ = 0.0;
    // state
    double x1_ = 0.0, y1_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_dcBlock(Registry& r) { registerOp<kelm::ops::DcBlockOp_Rt>(r, "dcBlock"); }
}  // namespace tshost
