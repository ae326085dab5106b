// Pitch-following ring modulator: counts the samples between rising zero
// crossings while the input's envelope is above "threshold", glides a coupled
// sine carrier to "pitchMult" times that pitch and multiplies the input by it.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/coupled_sine.h"
#include "ops/common/helpers.h"
#include "ops/control/stored_param.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TreemonsterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr double kStartHz = 220.0;
    static constexpr double kLowestPitchHz = 30.0;
    static constexpr double kHighestPitchHz = 4000.0;

    explicit TreemonsterOp_Rt(double sampleRate)
        : sampleRate_(sampleRate),
          smoothing_(dsp::onePoleCoeff(0.02, sampleRate)),
          attackCoef_(dsp::onePoleCoeff(0.001, sampleRate)),
          releaseCoef_(dsp::onePoleCoeff(0.05, sampleRate)),
          countLimit_(static_cast<int32_t>(dsp::truncToInt(sampleRate, 1, dsp::kIntMax, 1))) {
        reset();
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "pitchMult") == 0) pitchMult_.target = std::clamp(value, 0.25, 4.0);
        else if (std::strcmp(name, "threshold") == 0) threshold_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "smooth") == 0) smoothHz_.target = std::clamp(value, 0.5, 50.0);
        else if (std::strcmp(name, "mix") == 0) mix_.target = std::clamp(value, 0.0, 1.0);
    }

    void reset() {
        envLevel_ = 0.0;
        lastSign_ = 0;
        crossCount_ = 0;
        trackedHz_ = carrierHz_ = kStartHz;
        osc_.restart();
        for (SmoothedParam* p : {&pitchMult_, &threshold_, &smoothHz_, &mix_}) p->value = p->target;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            const double x = dsp::inputAt(in, i);
            const double level = std::fabs(x);
            envLevel_ += (level - envLevel_) * (level > envLevel_ ? attackCoef_ : releaseCoef_);
            threshold_.step(smoothing_);
            pitchMult_.step(smoothing_);
            trackPitch(x);
            mix_.step(smoothing_);
            smoothHz_.step(smoothing_);
            carrierHz_ += (trackedHz_ - carrierHz_) * (1.0 - std::exp(-dsp::kTwoPi * smoothHz_.value / sampleRate_));
            osc_.setRate(pitchMult_.value * carrierHz_ / sampleRate_);
            const double carrier = osc_.step();
            out[i] = static_cast<float>(x * (1.0 - mix_.value) + x * carrier * mix_.value);
        }
        // A non-finite input poisons the envelope; it and the carrier restart.
        if (!std::isfinite(envLevel_)) envLevel_ = 0.0;
        envLevel_ = dsp::flushDenormal(envLevel_);
        if (!osc_.healthy()) osc_.restart();
    }

private:
    // crossCount_ does not count the crossing sample itself, so a steady period
    // of P samples reads as sampleRate / (P - 1). The count stops at the sample
    // rate, where its pitch lies far below the accepted range.
    void trackPitch(double x) {
        if (envLevel_ > threshold_.value) {
            if (lastSign_ <= 0 && x > 0.0 && crossCount_ > 0) {
                const double candidate = sampleRate_ / crossCount_;
                if (candidate >= kLowestPitchHz && candidate <= kHighestPitchHz) trackedHz_ = candidate;
                crossCount_ = 0;
            } else {
                crossCount_ = std::min(crossCount_ + 1, countLimit_);
            }
            if (x != 0.0) lastSign_ = x > 0.0 ? 1 : -1;
        } else {
            crossCount_ = std::min(crossCount_ + 1, countLimit_);
        }
    }

    const double sampleRate_;
    const double smoothing_;
    const double attackCoef_;
    const double releaseCoef_;
    const int32_t countLimit_;
    SmoothedParam pitchMult_{1.0, 1.0};
    SmoothedParam threshold_{0.05, 0.05};
    SmoothedParam smoothHz_{5.0, 5.0};
    SmoothedParam mix_{0.5, 0.5};

    double envLevel_ = 0.0;
    int lastSign_ = 0;
    int32_t crossCount_ = 0;
    double trackedHz_ = kStartHz;
    double carrierHz_ = kStartHz;
    dsp::CoupledSinePair osc_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_treemonster(Registry& r) { registerOp<kelm::ops::TreemonsterOp_Rt>(r, "treemonster"); }
}  // namespace tshost
