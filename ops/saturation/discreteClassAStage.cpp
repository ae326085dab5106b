// Discrete class-A stage: the single-transistor stage shape with four
// topologies, each scaling the drive, offsetting the bias and setting the rail.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/class_a_stage.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// The audio work is done by ClassAStage::run; this class turns its parameters into that stage's
// gain, bias, rail and trim. The bias is pushed into stage_ whenever topology or bias changes,
// while drive, rail and trim are handed over at every block. The output depends on the current
// sample alone, so there is no signal state to reset, and a parameter change applies in full from
// the next block.
class DiscreteClassAStageOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"topology", {0, 1, 2, 3}}}};

    struct Topology {
        double driveScale, biasOffset, rail;
    };
    static constexpr std::array<Topology, 4> kTopologies{{
        {0.3, 0.5, 0.95},
        {0.4, 0.2, 0.92},
        {0.2, 0.15, 0.98},
        {0.5, 0.6, 0.88},
    }};

    // 0.5 is the bias offset of topology 0 plus the default bias of 0, so the stage matches the
    // members before any setParam call.
    explicit DiscreteClassAStageOp_Rt(double /*sampleRate*/) { stage_.setBias(0.5); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "topology") == 0) {
            topology_ = static_cast<int>(dsp::roundToInt(value, 0, 3, 0));
            // The sum starts from the stored bias_, not from the stage's own bias, so repeated
            // changes do not pile up and the two parameters may arrive in either order.
            stage_.setBias(kTopologies[topology_].biasOffset + bias_);
        } else if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(value, 0.0, 20.0);
        } else if (std::strcmp(name, "bias") == 0) {
            bias_ = std::clamp(value, -1.0, 1.0);
            stage_.setBias(kTopologies[topology_].biasOffset + bias_);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(value, 0.0, 4.0);
        }
    }

    void process(const float* in, float* out, int n) {
        const Topology& t = kTopologies[topology_];
        stage_.run(in, out, n, drive_ * t.driveScale, t.rail, trim_);
    }

private:
    int topology_ = 0;
    double drive_ = 1.0;
    double bias_ = 0.0;
    double trim_ = 1.0;
    sat::ClassAStage stage_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_discreteClassAStage(Registry& r) {
    registerOp<kelm::ops::DiscreteClassAStageOp_Rt>(r, "discreteClassAStage");
}
}  // namespace tshost
