// Phase splitter: one input becomes a push output and an inverted pull output
// whose gains differ by the imbalance (a long-tailed pair's mismatch).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PhaseInverterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"outPos", "outNeg"};

    explicit PhaseInverterOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_ = std::clamp(value, 0.0, 10.0);
        else if (std::strcmp(name, "imbalance") == 0)
            imbalance_ = std::clamp(value, -0.5, 0.5);
        else if (std::strcmp(name, "trim") == 0)
            trim_ = std::clamp(value, 0.0, 4.0);
    }

    // One pass writes both outputs, so either may share the input's buffer.
    void process(const float* in, float* outPos, float* outNeg, int n) {
        if (!outPos && !outNeg) return;
        const double g = trim_ * drive_;
        const double posGain = g * (1.0 - 0.5 * imbalance_), negGain = -g * (1.0 + 0.5 * imbalance_);
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            if (outPos) outPos[i] = clean(x * posGain);
            if (outNeg) outNeg[i] = clean(x * negGain);
        }
    }

private:
    static float clean(double y) { return std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f; }

    double drive_ = 1.0;
    double imbalance_ = 0.0;
    double trim_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_phaseInverter(Registry& r) { registerOp<kelm::ops::PhaseInverterOp_Rt>(r, "phaseInverter"); }
}  // namespace tshost
