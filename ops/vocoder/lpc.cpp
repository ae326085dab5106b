// Linear-prediction whitening: the residual of the latest block model of the input.

#include "ops/vocoder/lpc_whitener.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LpcOp_Rt : public LpcWhitener<false> {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"residual"};

    explicit LpcOp_Rt(double) {}
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lpc(Registry& r) { registerOp<kelm::ops::LpcOp_Rt>(r, "lpc"); }
}  // namespace tshost
