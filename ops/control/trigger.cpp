// Schmitt trigger: switches on at "threshHi", off at "threshLo"; outputs the
// gate, or a one-sample pulse at each switch-on.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class TriggerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    explicit TriggerOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "threshHi") == 0) {
            threshHi_ = value;
        } else if (std::strcmp(name, "threshLo") == 0) {
            threshLo_ = value;
        } else if (std::strcmp(name, "mode") == 0) {
            pulseMode_ = value != 0.0;
        }
    }

    void reset() { isOn_ = false; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // The switch-off level never lies above the switch-on level.
        const double threshLo = std::min(threshLo_, threshHi_);
        bool on = isOn_;
        for (int i = 0; i < n; ++i) {
            const double x = in ? in[i] : 0.0;  // a NaN fails both tests and keeps the state
            bool switchOn = false;
            if (!on && x >= threshHi_) {
                on = switchOn = true;
            } else if (on && x <= threshLo) {
                on = false;
            }
            out[i] = (pulseMode_ ? switchOn : on) ? 1.0f : 0.0f;
        }
        isOn_ = on;
    }

private:
    double threshHi_ = 0.5;
    double threshLo_ = 0.4;  // as set: "threshHi" caps it where it is used
    bool pulseMode_ = false;

    bool isOn_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_trigger(Registry& r) { registerOp<kelm::ops::TriggerOp_Rt>(r, "trigger"); }
}  // namespace tshost
