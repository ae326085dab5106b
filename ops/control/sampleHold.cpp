// Sample and hold: takes its input on the sample where the trigger first rises
// above 0 and holds it until the trigger has been at or below 0 and rises again.

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SampleHoldOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "trig"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SampleHoldOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* /*name*/, double /*value*/) {}

    void reset() { heldInput_ = prevTrigger_ = 0.0f; }

    void process(const float* in, const float* trig, float* out, int n) {
        if (!out) return;
        float held = heldInput_;
        if (!trig) {
            for (int i = 0; i < n; ++i) out[i] = held;
            prevTrigger_ = 0.0f;
            return;
        }
        float prev = prevTrigger_;
        for (int i = 0; i < n; ++i) {
            if (prev <= 0.0f && trig[i] > 0.0f) held = in ? in[i] : 0.0f;
            out[i] = held;
            prev = trig[i];
        }
        heldInput_ = held;
        prevTrigger_ = prev;
    }

private:
    float heldInput_ = 0.0f;
    float prevTrigger_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_sampleHold(Registry& r) { registerOp<kelm::ops::SampleHoldOp_Rt>(r, "sampleHold"); }
}  // namespace tshost
