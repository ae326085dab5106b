// One phase driving three outputs at once, in the manner of a divide-down
// analog voice: a saw, a pulse of variable width and a square one octave below.
// Controls glide through a 20 ms one-pole smoother; a range switch sets the
// footage (x0.5, x1, x2), and a compensation term scales saw and pulse in
// proportion to frequency below "fMax", like a VCO whose output level follows
// its charging current. The saw carries twice the polyBLEP residual at its wrap.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/sources/polyblep_pulse.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class JdcOscillatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"pwmMod", "pitchMod"};
    static constexpr tshost::PortNames<3> kOutputs{"saw", "pulse", "sub"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"range", {0, 1, 2}}}};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit JdcOscillatorOp_Rt(double sampleRate)
        : sampleRate_(sampleRate), smoothCoeff_(dsp::onePoleCoeff(kSmoothSeconds, sampleRate)) {
        reset();
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            dsp::setIfFinite(target_.freqHz, value, 0.01, 20000.0);
        else if (std::strcmp(name, "range") == 0) {
            if (std::isfinite(value)) range_ = static_cast<int>(dsp::roundToInt(value, 0, 2, 1));
        } else if (std::strcmp(name, "amp") == 0)
            dsp::setIfFinite(target_.ampLinear, value, 0.0, 4.0);
        else if (std::strcmp(name, "pwm") == 0)
            dsp::setIfFinite(target_.pulseWidth, value, kMinWidth, kMaxWidth);
        else if (std::strcmp(name, "compensation") == 0)
            dsp::setIfFinite(target_.compensation, value, 0.0, 1.0);
        else if (std::strcmp(name, "fMax") == 0)
            dsp::setIfFinite(target_.fMaxHz, value, 100.0, 20000.0);
    }

    void reset() {
        smoothed_ = target_;
        phase_ = 0.0;
        subLevel_ = 1.0;
        subHalf_ = 0;
    }

    void process(const float* pwmMod, const float* pitchMod, float* saw, float* pulse, float* sub, int n) {
        if (!saw && !pulse && !sub) return;
        const double a = smoothCoeff_;
        const double rangeRatio = kRangeRatios[range_];
        const double invRate = 1.0 / sampleRate_;
        const Controls target = target_;
        Controls s = smoothed_;
        double u = phase_;
        double subLevel = subLevel_;
        int subHalf = subHalf_;
        for (int i = 0; i < n; ++i) {
            s.freqHz += (target.freqHz - s.freqHz) * a;
            s.ampLinear += (target.ampLinear - s.ampLinear) * a;
            s.pulseWidth += (target.pulseWidth - s.pulseWidth) * a;
            s.compensation += (target.compensation - s.compensation) * a;
            s.fMaxHz += (target.fMaxHz - s.fMaxHz) * a;

            double hz = rangeRatio * s.freqHz * (pitchMod ? std::exp2(pitchMod[i]) : 1.0);
            // A non-finite "pitchMod" sample holds the phase instead of poisoning it for good.
            if (!std::isfinite(hz)) hz = 0.0;
            double below = hz < s.fMaxHz ? 1.0 - hz / s.fMaxHz : 0.0;
            double levelComp = 1.0 - s.compensation * below;
            double dt = hz * invRate;

            if (saw)
                saw[i] = static_cast<float>((2.0 * u - 1.0 - 2.0 * dsp::polyBlepResidual(u, dt)) * s.ampLinear
                                            * levelComp);
            if (pulse) {
                // Read after "saw", which a graph may wire back into it.
                const double width = std::clamp(s.pulseWidth + dsp::inputAt(pwmMod, i), kMinWidth, kMaxWidth);
                pulse[i] = static_cast<float>(dsp::polyBlepPulse(u, dt, width) * s.ampLinear * levelComp);
            }
            if (sub) {
                double subStep = 0.5 * dt;
                double q = 0.5 * (subHalf + u);
                double sinceFall = q + 0.5;
                if (sinceFall >= 1.0) sinceFall -= 1.0;
                sub[i] = static_cast<float>(
                    (dsp::polyBlepResidual(q, subStep) + subLevel - dsp::polyBlepResidual(sinceFall, subStep))
                    * s.ampLinear);
            }

            u += dt;
            if (u >= 1.0) {
                // Above the sample rate a step passes whole cycles: an odd count flips the sub.
                int64_t cycles = dsp::floorToInt(u, 0, INT64_MAX, 0);
                u = dsp::wrapPhase(u);
                if (cycles & 1) {
                    subLevel = -subLevel;
                    subHalf = 1 - subHalf;
                }
            }
        }
        smoothed_ = s;
        phase_ = u;
        subLevel_ = subLevel;
        subHalf_ = subHalf;
    }

private:
    struct Controls {
        double freqHz = 220.0;
        double ampLinear = 0.5;
        double pulseWidth = 0.5;
        double compensation = 1.0;
        double fMaxHz = 5000.0;
    };

    static constexpr double kSmoothSeconds = 0.02;
    static constexpr double kMinWidth = 0.05;
    static constexpr double kMaxWidth = 0.95;
    static constexpr double kRangeRatios[3] = {0.5, 1.0, 2.0};  // 16', 8', 4'

    const double sampleRate_;
    const double smoothCoeff_;
    // parameters
    Controls target_;
    int range_ = 1;
    // state
    Controls smoothed_;
    double phase_ = 0.0;     // cycles
    double subLevel_ = 1.0;  // +1 or -1
    int subHalf_ = 0;        // which half of the sub cycle the phase is in
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_jdcOscillator(Registry& r);
}
void tshost::ts_register_jdcOscillator(Registry& r) {
    registerOp<kelm::ops::JdcOscillatorOp_Rt>(r, "jdcOscillator");
}
