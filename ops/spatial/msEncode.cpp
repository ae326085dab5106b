// Mid/side encoder: mid = (left + right) / 2, side = (left - right) / 2, the
// halving chosen so that decoding (mid + side, mid - side) restores the input.

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_msEncode(Registry& r);
}

namespace kelm::ops {

class MsEncodeOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"left", "right"};
    static constexpr tshost::PortNames<2> kOutputs{"mid", "side"};

    explicit MsEncodeOp_Rt(double) {}
    void setParam(const char*, double) {}

    void process(const float* left, const float* right, float* mid, float* side, int n) {
        for (int i = 0; i < n; ++i) {
            // Both inputs are read before either output is written: ports may share buffers.
            float l = kelm::dsp::inputAt(left, i);
            float r = kelm::dsp::inputAt(right, i);
            if (mid) mid[i] = (l + r) * 0.5f;
            if (side) side[i] = (l - r) * 0.5f;
        }
    }
};

}  // namespace kelm::ops

void tshost::ts_register_msEncode(Registry& r) { registerOp<kelm::ops::MsEncodeOp_Rt>(r, "msEncode"); }
