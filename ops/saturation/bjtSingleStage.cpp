// Inverting bipolar-transistor stage: biased soft saturation, a soft limit at
// the supply rail, normalised to the stage's small-signal gain. Stateless.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/saturation/class_a_stage.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class BjtSingleStageOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The output depends on no earlier sample, so the sample rate goes unused and the class has no
    // reset.
    explicit BjtSingleStageOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        // Drops NaN and infinities, keeping the last setting; std::clamp would hand a NaN through,
        // because its comparisons with NaN are false.
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_ = std::clamp(value, 0.0, 20.0);
        else if (std::strcmp(name, "bias") == 0)
            stage_.setBias(std::clamp(value, -2.0, 2.0));
        else if (std::strcmp(name, "railV") == 0)
            railV_ = std::clamp(value, 0.05, 1.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_ = std::clamp(value, 0.0, 4.0);
    }

    // Drive, rail and trim are handed to the stage with each block, whereas the bias is kept
    // inside it by setBias, so until a bias is set the stage's own default holds.
    void process(const float* in, float* out, int n) { stage_.run(in, out, n, drive_, railV_, trim_); }

private:
    double drive_ = 0.5;
    double railV_ = 0.95;
    double trim_ = 1.0;
    sat::ClassAStage stage_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_bjtSingleStage(Registry& r) { registerOp<kelm::ops::BjtSingleStageOp_Rt>(r, "bjtSingleStage"); }
}  // namespace tshost
