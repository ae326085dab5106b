// Sine LFO with a start phase and tempo sync; unipolar and bipolar outputs.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/lfo_sync.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each sample takes the sine of the phase, writes the connected outputs from it and then advances
// the phase, so the first sample after a retriggered reset sits exactly on the start phase. Rate
// and depth are read once per block.
class LfoSineOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<2> kOutputs{"uni", "bi"};
    static constexpr tshost::SelectorParams<3> kSelectorParams{{
        {"tempoSync", {0, 1}}, {"retrigger", {0, 1}}, {"division", tshost::WholeNumbers{0, 9}}}};
    static constexpr const auto& DIV_MULT = kTempoDivisions;

    explicit LfoSineOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) { params_.set(name, value, phase_); }

    void reset() {
        // With "retrigger" off, the phase runs on through a reset.
        if (params_.retrigger) phase_ = params_.startPhase;
    }

    void process(float* uni, float* bi, int n) {
        // With neither output connected the phase stands still.
        if (!uni && !bi) return;
        const double inc = params_.rate() / sampleRate_, depth = params_.depth;
        double phase = phase_;
        for (int i = 0; i < n; ++i) {
            const double s = std::sin(dsp::kTwoPi * phase);
            if (bi) bi[i] = static_cast<float>(depth * s);
            // At depth 0.5 this spans 0 .. 0.5, while the bipolar output spans -0.5 .. 0.5.
            if (uni) uni[i] = static_cast<float>((s + 1.0) * 0.5 * depth);
            phase += inc;
            // Wrapping keeps the phase small, so that it does not lose precision over a long run.
            if (phase >= 1.0 || phase < 0.0) phase = dsp::wrapPhase(phase);
        }
        phase_ = phase;
    }

private:
    const double sampleRate_;
    LfoSyncParams params_;
    double phase_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lfoSine(Registry& r) { registerOp<kelm::ops::LfoSineOp_Rt>(r, "lfoSine"); }
}  // namespace tshost
