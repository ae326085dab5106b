// Four-pole low-pass after the CEM3320: the Euler tanh ladder with a
// "compensation" control that raises the feedback and the output gain together
// (small-signal DC gain (1 + 0.25 c k)/(1 + k)).

#include "ops/filters/chip_filter.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Cem3320FilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Cem3320FilterOp_Rt(double sampleRate) : chip_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (!chip_.setCommonParam(name, value) && std::strcmp(name, "compensation") == 0)
            dsp::setIfFinite(compensation_, value, 0.0, 1.0);
    }

    void reset() { chip_.reset(); }

    void process(const float* in, const float* cutoffMod, float* out, int n) {
        chip_.process(in, cutoffMod, out, n, gains());
    }

    void processPair(Cem3320FilterOp_Rt& right, const float* const* in, float* const* out, int n) {
        chip_.processPair(right.chip_, in, out, n, gains(), right.gains());
    }

private:
    FourPoleChipFilter::Gains gains() const {
        const double k = 4.0 * chip_.resonance() * (1.0 + 3.4 * compensation_);
        return {1.0, k, 1.0 + 0.25 * compensation_ * k};
    }

    FourPoleChipFilter chip_;
    double compensation_ = 0.5;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_cem3320Filter(Registry& r) { registerOp<kelm::ops::Cem3320FilterOp_Rt>(r, "cem3320Filter"); }
}  // namespace tshost
