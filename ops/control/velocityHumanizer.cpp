// Velocity humanizer: at each rising edge of "trigger" the velocity (0 .. 1,
// or a MIDI value above 1) gets a random offset of up to "amountSteps" MIDI
// steps, uniform or normal; the result holds until the next edge.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class VelocityHumanizerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"velocity", "trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"distribution", {0, 1}}, dsp::kPositiveSeedSelector}};
    static constexpr double kMinVelocity = 1.0 / 127.0;

    explicit VelocityHumanizerOp_Rt(double /*sampleRate*/) { rng_.state = seed_; }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "amountSteps") == 0) {
            dsp::setIfFinite(amountSteps_, value, 0.0, 64.0);
        } else if (std::strcmp(name, "distribution") == 0) {
            normal_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "seed") == 0) {
            setGeneratorSeed(seed_, rng_, value);
        }
    }

    void reset() {
        rng_.state = seed_;
        prevTrigger_ = 0.0;
        heldVelocity_ = 1.0;
    }

    // Note start: a new offset around full velocity (no input is read here).
    void trigger() {
        prevTrigger_ = 0.0;
        heldVelocity_ = humanized(1.0);
    }

    void process(const float* velocity, const float* trig, float* out, int n) {
        if (!out) return;
        if (!trig) {
            for (int i = 0; i < n; ++i) out[i] = static_cast<float>(baseVelocity(velocity ? velocity[i] : 1.0));
            if (n > 0) heldVelocity_ = out[n - 1];
            return;
        }
        for (int i = 0; i < n; ++i) {
            const double t = triggerAt(trig, i);
            if (risingEdge(prevTrigger_, t)) heldVelocity_ = humanized(baseVelocity(velocity ? velocity[i] : 1.0));
            out[i] = static_cast<float>(heldVelocity_);
            prevTrigger_ = t;
        }
    }

private:
    // 0 .. 1 as it stands (at least 1/127), above 1 a MIDI velocity, not finite 1.
    static double baseVelocity(double v) {
        if (!std::isfinite(v)) return 1.0;
        if (v > 1.0) return std::min(127.0, std::round(v)) / 127.0;
        return std::max(kMinVelocity, v);
    }

    double humanized(double base) {
        if (!(amountSteps_ > 0.0)) return base;
        const double spread = amountSteps_ / 127.0;
        const double offset = normal_ ? std::clamp(0.5 * spread * rng_.normal(), -spread, spread)
                                      : spread * rng_.bipolar();
        return std::clamp(base + offset, kMinVelocity, 1.0);
    }

    double amountSteps_ = 8.0;
    bool normal_ = false;
    uint32_t seed_ = 1;

    dsp::LcgRng rng_;
    double prevTrigger_ = 0.0;
    double heldVelocity_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_velocityHumanizer(Registry& r) {
    registerOp<kelm::ops::VelocityHumanizerOp_Rt>(r, "velocityHumanizer");
}
}  // namespace tshost
