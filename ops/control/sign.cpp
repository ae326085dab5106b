// Signum in single precision: -1, 0 or +1; -0 and NaN give +0.

#include <algorithm>

#include "runtime/op_adapter.h"

namespace kelm::ops {

// Reduces each sample to its sign independently of its neighbours, with no parameters and no
// state; a missing input is written as zeros.
class SignOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SignOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        if (!in) {
            std::fill_n(out, n, 0.0f);
            return;
        }
        // NaN and -0 fail both comparisons and so reach the literal +0; -0.2 gives -1.
        for (int i = 0; i < n; ++i) out[i] = in[i] < 0.0f ? -1.0f : (in[i] > 0.0f ? 1.0f : 0.0f);
    }
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_sign(Registry& r) { registerOp<kelm::ops::SignOp_Rt>(r, "sign"); }
}  // namespace tshost
