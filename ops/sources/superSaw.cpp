// Seven detuned polyBLEP saws: the side voices spread from the centre by fixed
// offset factors scaled by an eleventh-order curve of "detune", mixed by
// quadratic (side) and linear (centre) gain laws, then a one-pole high-pass at
// the fundamental. The residual is applied twice on purpose (the model's
// brighter edge), not once as in "polyBLEP".
#include <array>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SuperSawOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "pitchMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit SuperSawOp_Rt(double sampleRate)
        : sampleRate_(sampleRate), pole_(std::exp(-1.0 / (0.02 * sampleRate))) {
        reset();
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            dsp::setIfFinite(target_.freqHz, value, 0.01, 20000.0);
        else if (std::strcmp(name, "detune") == 0)
            dsp::setIfFinite(target_.detune, value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0)
            dsp::setIfFinite(target_.mix, value, 0.0, 1.0);
        else if (std::strcmp(name, "amp") == 0)
            dsp::setIfFinite(target_.amp, value, 0.0, 4.0);
    }

    void reset() {
        smoothed_ = target_;
        for (int k = 0; k < kVoices; ++k) phases_[k] = k / 7.0;
        hpOut_ = hpIn_ = 0.0;
        hpCutoffHz_ = -1.0;
    }

    void process(const float* freqMod, const float* pitchMod, float* out, int n) {
        if (!out) return;
        const double glide = 1.0 - pole_;
        for (int i = 0; i < n; ++i) {
            smoothed_.freqHz += (target_.freqHz - smoothed_.freqHz) * glide;
            smoothed_.detune += (target_.detune - smoothed_.detune) * glide;
            smoothed_.mix += (target_.mix - smoothed_.mix) * glide;
            smoothed_.amp += (target_.amp - smoothed_.amp) * glide;

            double centreHz = smoothed_.freqHz;
            if (pitchMod) centreHz *= std::exp2(pitchMod[i]);
            if (freqMod) centreHz += freqMod[i];
            // A non-finite frequency holds every phase for this sample.
            if (!std::isfinite(centreHz)) centreHz = 0.0;

            // The curve and the gain laws are re-evaluated only while their controls glide.
            if (smoothed_.detune != shape_.detune) {
                shape_.detune = smoothed_.detune;
                shape_.spread = detuneCurve(std::clamp(smoothed_.detune, 0.0, 1.0));
            }
            if (smoothed_.mix != shape_.mix) {
                const double m = shape_.mix = smoothed_.mix;
                shape_.sideGain = -0.73764 * m * m + 1.2841 * m + 0.044372;
                shape_.centreGain = -0.55366 * m + 0.99785;
                const double norm = 6.0 * shape_.sideGain + shape_.centreGain;
                shape_.normGain = norm > 1e-6 ? 1.0 / norm : 1.0;
            }
            const double spread = shape_.spread, sideGain = shape_.sideGain, centreGain = shape_.centreGain;
            const double baseStep = centreHz / sampleRate_;
            double v = 0.0;
            for (int k = 0; k < kVoices; ++k) {
                const double step = (1.0 + kOffsets[k] * spread) * baseStep;
                const double t = phases_[k];
                v += (2.0 * t - 1.0 - 2.0 * dsp::polyBlepResidual(t, step)) * (k == kCentre ? centreGain : sideGain);
                phases_[k] = dsp::wrapPhase(t + step);
            }
            v *= shape_.normGain;

            const double cutoffHz = centreHz < 20.0 ? 20.0 : std::min(centreHz, 0.45 * sampleRate_);
            if (cutoffHz != hpCutoffHz_) {
                hpCutoffHz_ = cutoffHz;
                hpPole_ = std::exp(-dsp::kTwoPi * cutoffHz / sampleRate_);
            }
            hpOut_ = hpPole_ * (hpOut_ + v - hpIn_);
            hpIn_ = v;
            out[i] = static_cast<float>(smoothed_.amp * hpOut_);
        }
        hpOut_ = dsp::flushDenormal(hpOut_);
        if (!std::isfinite(hpOut_) || !std::isfinite(hpIn_)) hpOut_ = hpIn_ = 0.0;
    }

private:
    static constexpr int kVoices = 7;
    static constexpr int kCentre = 3;
    // Frequency offset of each voice as a factor of the detune curve.
    static constexpr std::array<double, kVoices> kOffsets{-0.11002313, -0.06288439, -0.01952356, 0.0,
                                                          0.01991221,  0.06216538,  0.10745242};

    // Spread of the voices for a detune control x in 0 .. 1: a fitted
    // eleventh-order polynomial, steep near 1 (Horner form).
    static double detuneCurve(double x) {
        static constexpr double c[] = {0.0030115596,     0.6717417634,     -24.1878824391,   404.2703938388,
                                       -3425.0836591318, 17019.951858008,  -53046.9642751875, 106649.6679158292,
                                       -138150.6761080548, 111363.4808729368, -50818.8652045924, 10028.7312891634};
        double y = 0.0;
        for (int k = 11; k >= 0; --k) y = y * x + c[k];
        return y;
    }

    struct Controls {
        double freqHz = 220.0;
        double detune = 0.5;
        double mix = 0.7;
        double amp = 0.5;
    };

    const double sampleRate_;
    const double pole_;  // 20 ms one-pole glide
    // parameters
    Controls target_;
    // state
    Controls smoothed_;
    std::array<double, kVoices> phases_{};
    double hpOut_ = 0.0, hpIn_ = 0.0;
    double hpCutoffHz_ = -1.0, hpPole_ = 0.0;  // pole recomputed only when the cutoff moves
    // Detune curve and mix gains for the smoothed controls last seen.
    struct Shape {
        double detune = -1.0, spread = 0.0;
        double mix = -1.0, sideGain = 0.0, centreGain = 0.0, normGain = 1.0;
    } shape_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_superSaw(Registry& r);
}
void tshost::ts_register_superSaw(Registry& r) { registerOp<kelm::ops::SuperSawOp_Rt>(r, "superSaw"); }
