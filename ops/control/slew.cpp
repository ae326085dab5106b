// Rate limiter: rises at most 1.0 per "riseMs" and falls at most 1.0 per
// "fallMs"; a change smaller than one sample's step is followed at once.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Follows the input with a stored output value that may move only a limited distance per sample,
// with separate limits up and down. setParam() keeps the times and updateSteps() turns them into
// the per-sample limits that process() reads once per block. The last value is carried into the
// next block.
class SlewOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The steps start at 0, which would freeze the output, so they are computed here.
    explicit SlewOp_Rt(double sampleRate) : sampleRate_(sampleRate) { updateSteps(); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "riseMs") == 0) {
            if (!dsp::setIfFinite(riseMs_, value, 0.001, 10000.0)) return;
        } else if (std::strcmp(name, "fallMs") == 0) {
            if (!dsp::setIfFinite(fallMs_, value, 0.001, 10000.0)) return;
        } else {
            return;
        }
        updateSteps();
    }

    void reset() { current_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double rise = riseStep_, fall = fallStep_;
        double y = current_;
        for (int i = 0; i < n; ++i) {
            // A missing input is a target of 0, approached at the usual rate without a jump.
            const double x = in ? in[i] : 0.0;
            const double d = x - y;
            // At 48000 Hz the default rise is 1/480 per sample, so a jump from 0 to 0.5 takes
            // about 240 samples. The last branch lands on x exactly, without overshoot.
            if (d > rise) y += rise;
            else if (d < -fall) y -= fall;
            else y = x;
            y = dsp::flushDenormal(y);
            out[i] = static_cast<float>(y);
        }
        current_ = y;
    }

private:
    void updateSteps() {
        riseStep_ = 1.0 / (riseMs_ * 0.001 * sampleRate_);
        fallStep_ = 1.0 / (fallMs_ * 0.001 * sampleRate_);
    }

    const double sampleRate_;
    // parameters
    double riseMs_ = 10.0;
    double fallMs_ = 50.0;
    // coefficients: largest change per sample
    double riseStep_ = 0.0;
    double fallStep_ = 0.0;
    // state
    double current_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_slew(Registry& r) { registerOp<kelm::ops::SlewOp_Rt>(r, "slew"); }
}  // namespace tshost
