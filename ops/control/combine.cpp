// Product of two signals where an unconnected input counts as 1, so a single
// connected input passes unchanged (unlike "analogVCA").

#include <algorithm>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class CombineOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"a", "b"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CombineOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* a, const float* b, float* out, int n) {
        if (!out || n <= 0) return;
        if (a && b) {
            for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
        } else if (a || b) {
            const float* only = a ? a : b;
            if (out != only) std::memcpy(out, only, sizeof(float) * n);
        } else {
            std::fill_n(out, n, 0.0f);
        }
    }
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_combine(Registry& r) { registerOp<kelm::ops::CombineOp_Rt>(r, "combine"); }
}  // namespace tshost
