// One-pole low-pass with a time constant in seconds: smoothed += (x - smoothed)
// x (1 - e^(-1 / (time fs))). "time" 0 passes the input; an infinite time holds.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SmoothOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SmoothOp_Rt(double sampleRate) : sampleRate_(sampleRate) { setTime(0.01); }

    // No finiteness check: NaN passes the input through, +inf holds the output.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "time") == 0) setTime(value < 0.0 ? 0.0 : value);
    }

    void reset() { current_ = 0.0; }

    // A non-finite input passes into the state for the rest of its block; at
    // the end of the block such a state starts again from 0.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        if (n <= 0) return;
        if (coef_ >= 1.0) {
            if (out != in) std::copy_n(in, n, out);
            current_ = std::isfinite(in[n - 1]) ? in[n - 1] : 0.0;
            return;
        }
        const double a = coef_;
        double y = current_;
        for (int i = 0; i < n; ++i) {
            y = dsp::flushDenormal(y + (in[i] - y) * a);
            out[i] = static_cast<float>(y);
        }
        current_ = std::isfinite(y) ? y : 0.0;
    }

private:
    void setTime(double seconds) {
        coef_ = seconds > 0.0 ? 1.0 - std::exp(-1.0 / (seconds * sampleRate_)) : 1.0;
    }

    const double sampleRate_;
    double coef_ = 1.0;
    double current_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_smooth(Registry& r) { registerOp<kelm::ops::SmoothOp_Rt>(r, "smooth"); }
}  // namespace tshost
