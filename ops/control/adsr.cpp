// Gate-driven ADSR: a straight attack to full level, then an exponential decay
// toward the sustain level and an exponential release toward silence, each
// timed by the time it takes to close all but 1e-4 of its distance.
// Times are floored at 0.01 ms.

#include <array>
#include <limits>

#include "ops/common/helpers.h"
#include "ops/control/envelope_stages.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class AdsrOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"gate"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    enum Param { kAttackMs, kDecayMs, kSustain, kReleaseMs, kParamCount };
    // Finite values are stored as they are; the floors and the sustain clamp
    // apply where a value is used.
    static constexpr double kUnbounded = std::numeric_limits<double>::max();
    static constexpr std::array<EnvelopeParam, kParamCount> kParams{{
        {"attackMs", -kUnbounded, kUnbounded, 5.0},
        {"decayMs", -kUnbounded, kUnbounded, 50.0},
        {"sustain", -kUnbounded, kUnbounded, 0.7},
        {"releaseMs", -kUnbounded, kUnbounded, 200.0},
    }};
    static constexpr double kMinTimeMs = 0.01;

    explicit AdsrOp_Rt(double sampleRate)
        : sampleRateHz_(dsp::validRate(sampleRate)), params_(envelopeDefaults(kParams)) {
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
        machine_.process<AdsrGuard::None>(gate, out, n, rates_, sustainLevel());
    }

private:
    double sustainLevel() const { return std::clamp(params_[kSustain], 0.0, 1.0); }
    double samplesOf(double ms) const { return std::max(kMinTimeMs, ms) * 0.001 * sampleRateHz_; }

    void computeRates() {
        rates_.attackInc = 1.0 / samplesOf(params_[kAttackMs]);
        rates_.decayCoef = exponentialRate(decayLogSpan(sustainLevel()), samplesOf(params_[kDecayMs]));
        rates_.releaseCoef = exponentialRate(kLnEnvelopeArrival, samplesOf(params_[kReleaseMs]));
    }

    const double sampleRateHz_;
    std::array<double, kParamCount> params_;
    AdsrRates rates_;
    AdsrStageMachine machine_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_adsr(Registry& registry) { registerOp<kelm::ops::AdsrOp_Rt>(registry, "adsr"); }
}  // namespace tshost
