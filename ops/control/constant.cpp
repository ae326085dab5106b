// A constant level, held in single precision (a finite value beyond the float
// range becomes an infinity, as a float conversion does).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class ConstantOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ConstantOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "value") == 0 && std::isfinite(value)) value_ = static_cast<float>(value);
    }

    void process(float* out, int n) {
        if (out) std::fill_n(out, std::max(n, 0), value_);
    }

private:
    float value_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_constant(Registry& r) { registerOp<kelm::ops::ConstantOp_Rt>(r, "constant"); }
}  // namespace tshost
