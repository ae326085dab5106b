// Full-wave rectifier: clears the sign bit (-0 gives +0, -inf gives +inf, NaN stays NaN).

#include <algorithm>
#include <cmath>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class AbsOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AbsOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        if (!in) {
            std::fill_n(out, n, 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) out[i] = std::fabs(in[i]);
    }
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_abs(Registry& r) { registerOp<kelm::ops::AbsOp_Rt>(r, "abs"); }
}  // namespace tshost
