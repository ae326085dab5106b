// Zero-crossing glitch of an early sign-magnitude converter: samples inside a
// small dead zone are silenced, and a fixed step in the direction of the new
// sign is added wherever two non-zero samples change sign.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ChamberlinZeroCrossOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ChamberlinZeroCrossOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "deadZone") == 0)
            deadZone_ = std::clamp(std::isfinite(value) ? value : 0.002, 0.0, 0.5);
        else if (std::strcmp(name, "glitch") == 0)
            glitch_ = std::clamp(std::isfinite(value) ? value : 0.05, 0.0, 1.0);
    }

    void reset() { prev_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            prev_ = 0.0;
            return;
        }
        double p = prev_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double y = std::fabs(x) < deadZone_ ? 0.0 : x;
            if ((p > 0.0 && x < 0.0) || (p < 0.0 && x > 0.0)) y += x > 0.0 ? glitch_ : -glitch_;
            out[i] = static_cast<float>(dsp::flushDenormal(y));
            p = x;
        }
        prev_ = p;
    }

private:
    double deadZone_ = 0.002;
    double glitch_ = 0.05;
    double prev_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chamberlinZeroCross(Registry& r) {
    registerOp<kelm::ops::ChamberlinZeroCrossOp_Rt>(r, "chamberlinZeroCross");
}
}  // namespace tshost
