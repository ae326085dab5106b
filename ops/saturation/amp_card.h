#pragma once
// Console amplifier card: a closed-loop gain f = G / (beta G + 1) set by an
// open gain and a feedback factor, an extra drive into a cascade of tanh
// stages (the card's own, supplied by `Wet`), an equal-power dry/wet mix and
// an output gain. Parameters are stored as sent and cleaned once per block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/stored_params.h"
#include "runtime/op_adapter.h"

namespace kelm::sat {

// `Wet` provides kGainNanDb, kGainMaxDb, kFeedbackNan, kBetaScale and
// static double shape(double z) with z = f m x.
template <class Wet>
class AmpCard {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AmpCard(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "gain") == 0)
            gainDb_ = value;
        else if (std::strcmp(name, "drive") == 0)
            driveDb_ = value;
        else if (std::strcmp(name, "feedback") == 0)
            feedback_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double gainDb = std::clamp(sat::finiteOr(gainDb_, Wet::kGainNanDb), 0.0, Wet::kGainMaxDb);
        double drive = dsp::dbToGain(std::clamp(sat::finiteOr(driveDb_, 0.0), 0.0, 24.0));
        double beta = Wet::kBetaScale * std::clamp(sat::finiteOr(feedback_, Wet::kFeedbackNan), 0.0, 1.0);
        double openGain = dsp::dbToGain(gainDb);
        double inputGain = openGain / (beta * openGain + 1.0) * drive;
        double outGain = dsp::dbToGain(std::clamp(sat::finiteOr(outputDb_, 0.0), -12.0, 12.0));
        auto mix = dsp::equalPowerMix(std::clamp(sat::finiteOr(mix_, 1.0), 0.0, 1.0));
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            double wet = Wet::shape(inputGain * x);
            out[i] = static_cast<float>(dsp::flushDenormal((x * mix.dry + wet * mix.wet) * outGain));
        }
    }

private:
    // Raw values as sent.
    double gainDb_ = 0.0;
    double driveDb_ = 0.0;
    double feedback_ = Wet::kFeedbackDefault;
    double mix_ = 1.0;
    double outputDb_ = 0.0;
};

}  // namespace kelm::sat
