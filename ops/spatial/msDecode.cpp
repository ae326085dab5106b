// Mid/side decoder: left = mid + side, right = mid - side, unscaled, the
// inverse of the encoder's halved sum and difference.

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_msDecode(Registry& r);
}

namespace kelm::ops {

class MsDecodeOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"mid", "side"};
    static constexpr tshost::PortNames<2> kOutputs{"left", "right"};

    explicit MsDecodeOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* mid, const float* side, float* left, float* right, int n) {
        for (int i = 0; i < n; ++i) {
            // Both inputs are read before either output is written: ports may share buffers.
            float m = kelm::dsp::inputAt(mid, i);
            float s = kelm::dsp::inputAt(side, i);
            if (left) left[i] = m + s;
            if (right) right[i] = m - s;
        }
    }
};

}  // namespace kelm::ops

void tshost::ts_register_msDecode(Registry& r) { registerOp<kelm::ops::MsDecodeOp_Rt>(r, "msDecode"); }
