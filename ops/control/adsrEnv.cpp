// ADSR with checked parameters: the adsr stage machine, with times raised to at
// least one sample, non-finite gate samples read as 0 and the level kept inside
// 0 .. 1. Its output port is "env".

#include <array>

#include "ops/common/helpers.h"
#include "ops/control/envelope_stages.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class AdsrEnvOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"gate"};
    static constexpr tshost::PortNames<1> kOutputs{"env"};

    enum Param { kAttackMs, kDecayMs, kSustain, kReleaseMs, kParamCount };
    static constexpr std::array<EnvelopeParam, kParamCount> kParams{{
        {"attackMs", 0.0, 20000.0, 10.0},
        {"decayMs", 0.0, 20000.0, 120.0},
        {"sustain", 0.0, 1.0, 0.6},
        {"releaseMs", 0.0, 30000.0, 250.0},
    }};

    // Only a rate that is not above 0 (or NaN) falls back; this op keeps an infinite one.
    explicit AdsrEnvOp_Rt(double sampleRate)
        : sampleRateHz_(sampleRate > 0.0 ? sampleRate : dsp::kFallbackSampleRate),
          params_(envelopeDefaults(kParams)) {
        computeRates();
    }

    void setParam(const char* name, double value) {
        int p = findEnvelopeParam(kParams, name);
        if (p < 0 || !dsp::setIfFinite(params_[p], value, kParams[p].lo, kParams[p].hi)) return;
        computeRates();
    }

    void reset() { machine_.reset(); }
    void trigger() { machine_.trigger(); }
    void release() { machine_.release(); }

    void process(const float* gate, float* out, int n) {
        if (out == nullptr) return;
        machine_.process<AdsrGuard::Guarded>(gate, out, n, rates_, params_[kSustain]);
    }

private:
    double samplesOf(double ms) const { return std::max(1.0, ms * 0.001 * sampleRateHz_); }

    void computeRates() {
        rates_.attackInc = 1.0 / samplesOf(params_[kAttackMs]);
        rates_.decayCoef = exponentialRate(decayLogSpan(params_[kSustain]), samplesOf(params_[kDecayMs]));
        rates_.releaseCoef = exponentialRate(kLnEnvelopeArrival, samplesOf(params_[kReleaseMs]));
    }

    const double sampleRateHz_;
    std::array<double, kParamCount> params_;
    AdsrRates rates_;
    AdsrStageMachine machine_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_adsrEnv(Registry& registry) { registerOp<kelm::ops::AdsrEnvOp_Rt>(registry, "adsrEnv"); }
}  // namespace tshost
