// Two-quadrant VCA as a plain product: with either input unconnected there is
// no control voltage (or no signal), so the output is silent.

#include <algorithm>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class AnalogVCAOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"a", "b"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AnalogVCAOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* a, const float* b, float* out, int n) {
        if (!out || n <= 0) return;
        if (!a || !b) {
            std::fill_n(out, n, 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
    }
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_analogVCA(Registry& r) { registerOp<kelm::ops::AnalogVCAOp_Rt>(r, "analogVCA"); }
}  // namespace tshost
