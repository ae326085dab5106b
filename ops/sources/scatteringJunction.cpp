// One two-port scattering junction of reflection coefficient k, without state:
// d = k (f+ - f-), out+ = f+ + d, out- = f- + d. Built into tube and string
// models from separate delay ops in a graph.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ScatteringJunctionOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"fInPlus", "fInMinus"};
    static constexpr tshost::PortNames<2> kOutputs{"fOutPlus", "fOutMinus"};

    explicit ScatteringJunctionOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (name && std::strcmp(name, "k") == 0) k_ = std::isfinite(value) ? std::clamp(value, -0.99, 0.99) : 0.0;
    }

    void process(const float* plusIn, const float* minusIn, float* plusOut, float* minusOut, int n) {
        if (!plusOut && !minusOut) return;
        for (int i = 0; i < n; ++i) {
            const double plus = plusIn ? plusIn[i] : 0.0f, minus = minusIn ? minusIn[i] : 0.0f;
            const double d = dsp::flushDenormal((plus - minus) * k_);
            if (plusOut) plusOut[i] = static_cast<float>(plus + d);
            if (minusOut) minusOut[i] = static_cast<float>(minus + d);
        }
    }

private:
    double k_ = 0.0;  // reflection coefficient
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_scatteringJunction(Registry& r);
}
void tshost::ts_register_scatteringJunction(Registry& r) {
    registerOp<kelm::ops::ScatteringJunctionOp_Rt>(r, "scatteringJunction");
}
