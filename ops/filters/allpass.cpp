// First-order all-pass (phase shifter), (k + z^-1)/(1 + k z^-1): unit gain at
// every frequency, pre-warped so the phase is -90 degrees exactly at "freq".

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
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

    void reset() { x1_ = y1_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double k = k_;
        double x1 = x1_, y1 = y1_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double y = flushDenormal(k * (x - y1) + x1);
            x1 = x;
            y1 = y;
            out[i] = static_cast<float>(y);
        }
        const bool finite = std::isfinite(x1) && std::isfinite(y1);
        x1_ = finite ? x1 : 0.0;
        y1_ = finite ? y1 : 0.0;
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
    double x1_ = 0.0, y1_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_allpass(Registry& r) { registerOp<kelm::ops::AllpassOp_Rt>(r, "allpass"); }
}  // namespace tshost
