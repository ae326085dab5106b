// First-order all-pass (phase shifter), (k + z^-1)/(1 + k z^-1): unit gain at
// every frequency, pre-warped so the phase is -90 degrees exactly at "freq".

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/first_order_section.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class AllpassOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AllpassOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recompute(); }

    // A non-finite value is ignored (a NaN would leave the coefficient NaN).
    void setParam(const char* name, double value) {
        if (std::isfinite(value) && std::strcmp(name, "freq") == 0) {
            freqHz_ = value;
            recompute();
        }
    }

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) {
        const double k = k_;
        section_.process(in, out, n, [k](double x, double x1, double y1) { return k * (x - y1) + x1; });
    }

private:
    void recompute() {
        const double fc = freqHz_ < 1.0 ? 1.0 : std::min(sampleRateHz_ / 2.0 - 100.0, freqHz_);
        k_ = firstOrderAllpassCoeff(fc, sampleRateHz_);
    }

    const double sampleRateHz_;
    // parameters
    double freqHz_ = 1000.0;
    // coefficients
    double k_ = 0.0;
    // state
    FirstOrderSection section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_allpass(Registry& r) { registerOp<kelm::ops::AllpassOp_Rt>(r, "allpass"); }
}  // namespace tshost
