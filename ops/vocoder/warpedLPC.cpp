// Warped-frequency linear-prediction whitening (allpass delays, "lambda"): the residual of the latest block model.

#include "ops/vocoder/lpc_whitener.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class WarpedLPCOp_Rt : public LpcWhitener<true> {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"residual"};

    explicit WarpedLPCOp_Rt(double) {}
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_warpedLPC(Registry& r) { registerOp<kelm::ops::WarpedLPCOp_Rt>(r, "warpedLPC"); }
}  // namespace tshost
