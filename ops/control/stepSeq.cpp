// Eight-step value sequencer: each rising edge of "trig" latches the next
// step's value, which the output holds until the following edge.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Walks through a cycle of stored values, moving on at each rising edge and repeating the latched
// value in between. process() keeps the step, the value and the last trigger sample across blocks,
// so an edge on a block border is still seen. The output is 0 until the first edge, which selects
// step 0.
class StepSeqOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trig"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kMaxSteps = 8;
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"length", tshost::WholeNumbers{1, kMaxSteps}}}};

    explicit StepSeqOp_Rt(double /*sampleRate*/) {}

    // Values are taken in single precision; one that is not finite there is dropped.
    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "length") == 0) {
            // The running step is left alone and wrapped at the next edge: from step 6 with a new
            // length of 4, (6 + 1) mod 4 gives step 3.
            length_ = cycleLength(v, kMaxSteps);
        } else if (name[0] == 's' && name[1] >= '0' && name[1] <= '7' && name[2] == '\0') {
            // Editing the step now playing is not heard until an edge selects it again, as the
            // output uses the latched copy.
            stepValues_[static_cast<std::size_t>(name[1] - '0')] = std::clamp(v, -1.0f, 1.0f);
        }
    }

    void reset() {
        stepIndex_ = -1;
        prevTrigger_ = 0.0f;
        currentValue_ = 0.0f;
    }

    void process(const float* trig, float* out, int n) {
        if (!out || n < 1) return;
        if (!trig) {
            std::fill_n(out, n, currentValue_);
            // Counts the missing trigger as low, so one that is already high when connected gives
            // an edge.
            prevTrigger_ = 0.0f;
            return;
        }
        float prev = prevTrigger_, value = currentValue_;
        int32_t step = stepIndex_;
        for (int i = 0; i < n; ++i) {
            if (risingEdge(prev, trig[i])) {
                step = nextStep(step, length_);
                value = stepValues_[static_cast<std::size_t>(step)];
            }
            out[i] = value;
            prev = trig[i];
        }
        prevTrigger_ = prev;
        currentValue_ = value;
        stepIndex_ = step;
    }

private:
    int32_t length_ = kMaxSteps;
    std::array<float, kMaxSteps> stepValues_{};

    int32_t stepIndex_ = -1;
    float prevTrigger_ = 0.0f;
    float currentValue_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_stepSeq(Registry& r) { registerOp<kelm::ops::StepSeqOp_Rt>(r, "stepSeq"); }
}  // namespace tshost
