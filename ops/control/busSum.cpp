// Sum of up to four inputs in single precision, in port order; unconnected
// inputs are left out (so a lone -0 input gives +0).

#include <algorithm>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class BusSumOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<4> kInputs{"in0", "in1", "in2", "in3"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit BusSumOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* const* in, float* const* out, int n) {
        float* dst = out[0];
        if (!dst) return;
        const float* sources[4];
        int count = 0;
        for (int p = 0; p < 4; ++p)
            if (in[p]) sources[count++] = in[p];
        // Every input is read before the output is written: an input may share
        // the output buffer.
        for (int i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int s = 0; s < count; ++s) sum += sources[s][i];
            dst[i] = sum;
        }
    }
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_busSum(Registry& r) { registerOp<kelm::ops::BusSumOp_Rt>(r, "busSum"); }
}  // namespace tshost
