// Copies one input, bit for bit, to four outputs.

#include <algorithm>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class FanOutOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<4> kOutputs{"out0", "out1", "out2", "out3"};

    explicit FanOutOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* const* in, float* const* out, int n) {
        const float* src = in[0];
        if (!src) {
            for (int p = 0; p < 4; ++p)
                if (out[p]) std::fill_n(out[p], std::max(n, 0), 0.0f);
            return;
        }
        // Sample by sample: the input may share a buffer with any of the outputs.
        for (int i = 0; i < n; ++i) {
            const float v = src[i];
            for (int p = 0; p < 4; ++p)
                if (out[p]) out[p][i] = v;
        }
    }
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fanOut(Registry& r) { registerOp<kelm::ops::FanOutOp_Rt>(r, "fanOut"); }
}  // namespace tshost
