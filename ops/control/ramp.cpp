// Triggered straight ramp from "startVal" to "endVal" over "timeMs". The
// trigger fires above 0.5 and re-arms only below 0.5, so a held trigger
// fires once.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Drives a phase from 0 to 1 and maps it linearly onto the two end values. A trigger in process()
// sets the phase to 0 and starts it; setTime() supplies the increment per sample. The output rests
// at "startVal" until the first trigger and at "endVal" once a ramp is done.
class RampOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trig"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit RampOp_Rt(double sampleRate) : sampleRate_(sampleRate) { setTime(100.0); }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "startVal") == 0) startVal_ = value;
        else if (std::strcmp(name, "endVal") == 0) endVal_ = value;
        else if (std::strcmp(name, "timeMs") == 0) setTime(std::clamp(value, 0.0, 60000.0));
    }

    // Clearing the latch lets a trigger that is still high fire again on the next sample.
    void reset() {
        phase_ = 0.0;
        running_ = latched_ = false;
    }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            // Without a trigger input the latch keeps its state and a ramp under way runs on.
            if (trig) {
                const float t = trig[i];
                if (t > 0.5f && !latched_) {
                    latched_ = true;
                    phase_ = 0.0;
                    running_ = true;
                } else if (latched_ && t < 0.5f) {
                    latched_ = false;
                }
            }
            if (running_) {
                phase_ += phaseInc_;
                if (phase_ >= 1.0) {
                    // Pins the end exactly, and turns the infinite phase of a zero time into 1
                    // before it reaches the multiplication below.
                    phase_ = 1.0;
                    running_ = false;
                }
            }
            out[i] = static_cast<float>(startVal_ + (endVal_ - startVal_) * phase_);
        }
    }

private:
    void setTime(double ms) {
        // 100 ms at 48000 Hz is 4800 samples, so 1/4800 each; 0 ms gives infinity, which finishes
        // the ramp on the trigger's own sample.
        phaseInc_ = ms > 0.0 ? 1.0 / (ms * 0.001 * sampleRate_) : std::numeric_limits<double>::infinity();
    }

    const double sampleRate_;
    // parameters
    double startVal_ = 0.0;
    double endVal_ = 1.0;
    // coefficients
    double phaseInc_ = 0.0;
    // state
    double phase_ = 0.0;
    bool running_ = false;
    bool latched_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ramp(Registry& r) { registerOp<kelm::ops::RampOp_Rt>(r, "ramp"); }
}  // namespace tshost
