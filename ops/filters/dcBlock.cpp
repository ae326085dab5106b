// DC-blocking high-pass y = x - x1 + R y1 with the pole radius R = exp(-2 pi fc/fs).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/first_order_section.h"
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

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) {
        const double r = r_;
        section_.process(in, out, n, [r](double x, double x1, double y1) { return r * y1 + (x - x1); });
    }

private:
    void recompute() { r_ = std::exp(-kTwoPi * cutoffHz_ / sampleRateHz_); }

    const double sampleRateHz_;
    // parameters
    double cutoffHz_ = 10.0;
    // coefficients
    double r_ = 0.0;
    // state
    FirstOrderSection section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_dcBlock(Registry& r) { registerOp<kelm::ops::DcBlockOp_Rt>(r, "dcBlock"); }
}  // namespace tshost
