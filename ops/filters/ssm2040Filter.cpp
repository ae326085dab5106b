// Four-pole low-pass after the SSM2040: the Euler tanh ladder with its input
// attenuated by 1/1.022 and no compensation.

#include "ops/filters/chip_filter.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Adapts a shared four-pole ladder core to the host: parameters, reset and sample processing are
// all forwarded to chip_, and this class adds only the gain set, worked out afresh from the
// current resonance at each process call.
class Ssm2040FilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // 1 / 1.022
    static constexpr double kInputScale = 0.9784735812133072;

    explicit Ssm2040FilterOp_Rt(double sampleRate) : chip_(sampleRate) {}

    void setParam(const char* name, double value) { chip_.setCommonParam(name, value); }

    void reset() { chip_.reset(); }

    void process(const float* in, const float* cutoffMod, float* out, int n) {
        chip_.process(in, cutoffMod, out, n, gains());
    }

    // Each channel brings its own core and its own gains, so the two may differ in resonance.
    void processPair(Ssm2040FilterOp_Rt& right, const float* const* in, float* const* out, int n) {
        chip_.processPair(right.chip_, in, out, n, gains(), right.gains());
    }

private:
    // Only the middle gain follows a parameter: resonance 0.5 gives 4.0 * 0.5 = 2.0.
    FourPoleChipFilter::Gains gains() const { return {kInputScale, 4.0 * chip_.resonance(), 1.0}; }

    FourPoleChipFilter chip_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ssm2040Filter(Registry& r) { registerOp<kelm::ops::Ssm2040FilterOp_Rt>(r, "ssm2040Filter"); }
}  // namespace tshost
