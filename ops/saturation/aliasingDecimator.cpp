// Sample-and-hold decimation without an anti-alias filter: every n-th input
// is held for n samples; equal-power dry/wet and an output gain. Parameters
// are stored as sent and cleaned at the start of each block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns the input into a staircase by capturing a sample whenever a counter is at zero and
// repeating it until the counter wraps, then mixes that with the undelayed input. The counter and
// the held value are copied back after each block, so a hold can span a block boundary and the
// pattern does not depend on block size.
class AliasingDecimatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxFactor = 32;
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"factor", tshost::WholeNumbers{1, kMaxFactor}}}};

    explicit AliasingDecimatorOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "factor") == 0)
            factor_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    // A zero counter makes the next sample a capture, so the cleared held value is replaced before
    // it is heard.
    void reset() {
        counter_ = 0;
        held_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        int factor = static_cast<int>(dsp::roundToInt(std::isfinite(factor_) ? factor_ : 4.0, 1, kMaxFactor, 4));
        if (factor < 2) factor = 1;
        const auto [dry, wet] = dsp::equalPowerMix(std::clamp(std::isfinite(mix_) ? mix_ : 1.0, 0.0, 1.0));
        const double gain = dsp::dbToGain(std::clamp(std::isfinite(outputDb_) ? outputDb_ : 0.0, -12.0, 12.0));
        // If the factor drops from 32 to 8 while the counter is at 20, a new hold starts at once
        // rather than one sample later.
        if (counter_ >= factor) counter_ = 0;
        int counter = counter_;
        double held = held_;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            // With factor 4, inputs 0, 4 and 8 are captured and each fills four outputs. With
            // factor 1, held equals x.
            if (counter == 0) held = x;
            out[i] = static_cast<float>(dsp::flushDenormal((x * dry + held * wet) * gain));
            if (++counter >= factor) counter = 0;
        }
        counter_ = counter;
        held_ = dsp::flushDenormal(held);
    }

private:
    // parameters, as sent
    double factor_ = 4.0;
    double mix_ = 1.0;
    double outputDb_ = 0.0;
    // state
    int counter_ = 0;
    double held_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_aliasingDecimator(Registry& r) {
    registerOp<kelm::ops::AliasingDecimatorOp_Rt>(r, "aliasingDecimator");
}
}  // namespace tshost
