// Tuning humanizer: a slow random drift (white noise through a one-pole
// low-pass at "rateHz", scaled so its level barely depends on the rate) plus a
// fixed offset drawn per note, in cents and as a frequency ratio.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TuningHumanizerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trigger"};
    static constexpr tshost::PortNames<2> kOutputs{"cents", "ratio"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{dsp::kPositiveSeedSelector}};
    static constexpr double kMaxCents = 100.0;

    explicit TuningHumanizerOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        setRate(rateHz_);
        reset();
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "depthCents") == 0) {
            dsp::setIfFinite(depthCents_, value, 0.0, 50.0);
        } else if (std::strcmp(name, "staticCents") == 0) {
            dsp::setIfFinite(staticCents_, value, 0.0, 50.0);
            staticDrawAsked_ = true;
        } else if (std::strcmp(name, "rateHz") == 0) {
            setRate(std::clamp(value, 0.001, 20.0));
        } else if (std::strcmp(name, "seed") == 0) {
            setGeneratorSeed(seed_, rng_, value);
            driftValue_ = 0.0;
        }
    }

    void reset() {
        rng_.state = seed_;
        driftValue_ = 0.0;
        prevTrigger_ = 0.0;
        drawStatic();
    }

    void trigger() {
        prevTrigger_ = 0.0;
        drawStatic();
    }

    void process(const float* trig, float* cents, float* ratio, int n) {
        if (!cents && !ratio) return;
        // A new "staticCents" draws from the next sample on, after any new
        // seed of the same moment, whichever of the two was written first.
        if (staticDrawAsked_) drawStatic();
        const double scale = driftGain_ * depthCents_;
        double drift = driftValue_;
        for (int i = 0; i < n; ++i) {
            const double t = triggerAt(trig, i);
            if (risingEdge(prevTrigger_, t)) drawStatic();
            drift += (rng_.bipolar() - drift) * driftCoef_;
            const double c = std::clamp(scale * drift + staticOffset_, -kMaxCents, kMaxCents);
            if (cents) cents[i] = static_cast<float>(c);
            if (ratio) ratio[i] = static_cast<float>(std::exp(c * (std::log(2.0) / 1200.0)));
            prevTrigger_ = t;
        }
        driftValue_ = dsp::flushDenormal(drift);
    }

private:
    // The low-pass corner e = fs / (2 pi rate) samples; the gain keeps the
    // drift's level about the same at every rate (white noise through a
    // one-pole loses sqrt(pi rate / fs) of its level). The state is held
    // before that gain, so it is rescaled by the old gain over the new one:
    // the drift carries on from where it stood instead of jumping by the
    // ratio of the gains (141 times from 20 Hz to 1 mHz).
    void setRate(double hz) {
        rateHz_ = hz;
        const double e = sampleRate_ / (dsp::kTwoPi * hz);
        driftCoef_ = e < 1.0 ? 1.0 : 1.0 - std::exp(-1.0 / e);
        const double gain = 0.7 / std::sqrt(dsp::kPi * hz / sampleRate_);
        driftValue_ *= driftGain_ / gain;
        driftGain_ = gain;
    }

    void drawStatic() {
        staticDrawAsked_ = false;
        staticOffset_ = staticCents_ > 0.0 ? staticCents_ * rng_.bipolar() : 0.0;
    }

    const double sampleRate_;
    double depthCents_ = 4.0;
    double staticCents_ = 1.0;
    double rateHz_ = 0.35;
    uint32_t seed_ = 1;
    double driftCoef_ = 0.0;
    double driftGain_ = 0.0;

    dsp::LcgRng rng_;
    double driftValue_ = 0.0;
    double staticOffset_ = 0.0;
    bool staticDrawAsked_ = false;  // by a "staticCents" since the last draw
    double prevTrigger_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tuningHumanizer(Registry& r) {
    registerOp<kelm::ops::TuningHumanizerOp_Rt>(r, "tuningHumanizer");
}
}  // namespace tshost
