// Passes one of four inputs through bit for bit; the others are never read.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SelectOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<4> kInputs{"in0", "in1", "in2", "in3"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"index", {0, 1, 2, 3}}}};

    explicit SelectOp_Rt(double) {}

    // Rounded down, so a control value in [k, k + 1) picks input k.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "index") == 0 && std::isfinite(value))
            index_ = static_cast<int>(dsp::floorToInt(value, 0, 3, index_));
    }

    void process(const float* const* in, float* const* out, int n) {
        float* dst = out[0];
        if (!dst || n <= 0) return;
        const float* src = in[index_];
        if (!src) std::fill_n(dst, n, 0.0f);
        else if (src != dst) std::memcpy(dst, src, sizeof(float) * n);
    }

private:
    int index_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_select(Registry& r) { registerOp<kelm::ops::SelectOp_Rt>(r, "select"); }
}  // namespace tshost
