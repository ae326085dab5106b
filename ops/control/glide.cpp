// Portamento: each change of the input is reached in "glideMs" whatever the
// distance, in equal steps from the value output last; with the gate connected,
// a change while the gate is at or below 0.5 jumps instead.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GlideOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "gate"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit GlideOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (!name || std::strcmp(name, "glideMs") != 0 || !std::isfinite(value)) return;
        glideMs_ = std::clamp(value, 0.0, 60000.0);
        if (!gliding_) return;
        // The remaining distance takes the new full time.
        const double steps = glideSamples();
        step_ = steps > 0.0 ? (target_ - current_) / steps : 0.0;
        if (step_ == 0.0) endGlide();
    }

    void reset() {
        current_ = target_ = step_ = 0.0;
        gliding_ = primed_ = false;
    }

    // A NaN input is held as the target and keeps the output NaN until reset.
    void process(const float* in, const float* gate, float* out, int n) {
        if (!out) return;
        if (!in) {
            const auto v = static_cast<float>(current_);
            for (int i = 0; i < n; ++i) out[i] = v;
            return;
        }
        const double steps = glideSamples();
        double current = current_, target = target_, step = step_;
        bool gliding = gliding_;
        auto glideStep = [&] {
            current += step;
            if ((step > 0.0 && current >= target) || (step <= 0.0 && current <= target)) {
                current = target;
                gliding = false;
            }
        };
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            if (!primed_) {
                primed_ = true;
                current = target = x;
                step = 0.0;
                gliding = false;
            } else if (x != target) {
                if (steps <= 0.0 || (gate && gate[i] <= 0.5f)) {
                    current = target = x;
                    step = 0.0;
                    gliding = false;
                } else {
                    step = (x - current) / steps;
                    target = x;
                    if (step == 0.0) {
                        current = target;
                        gliding = false;
                    } else {
                        gliding = true;
                        glideStep();
                    }
                }
            } else if (gliding) {
                glideStep();
            }
            out[i] = static_cast<float>(current);
        }
        current_ = current;
        target_ = target;
        step_ = step;
        gliding_ = gliding;
    }

private:
    double glideSamples() const { return glideMs_ * 0.001 * sampleRate_; }

    void endGlide() {
        current_ = target_;
        gliding_ = false;
    }

    const double sampleRate_;
    // parameters
    double glideMs_ = 100.0;
    // state
    double current_ = 0.0;
    double target_ = 0.0;
    double step_ = 0.0;
    bool gliding_ = false;
    bool primed_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_glide(Registry& r) { registerOp<kelm::ops::GlideOp_Rt>(r, "glide"); }
}  // namespace tshost
