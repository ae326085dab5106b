// Sine oscillator on the second-order recursion y[n] = 2cos(w) y[n-1] - y[n-2]:
// one multiply-add per sample at a fixed frequency. The two stored samples
// carry both phase and amplitude, so every frequency change re-seats them for
// the new step (phase and amplitude kept); the bare recursion would instead
// change the level with each new coefficient and, under audio-rate "freqMod",
// grow without bound (parametric resonance).
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SineOscOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit SineOscOp_Rt(double sampleRate) : sampleRate_(sampleRate) {
        tune(freqHz_);
        reset();
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = value;  // kept raw: the base "freqMod" adds to
            retune(value);
        } else if (std::strcmp(name, "amp") == 0) {
            ampLinear_ = value;  // any value, non-finite ones included, is the gain
        }
    }

    // Sine phase 0 comes next: y1 = sin(-w), y2 = sin(-2w).
    void reset() {
        y1_ = -sinW_;
        y2_ = -std::sin(2.0 * stepRad_);
        atStart_ = true;
        quadCurrent_ = false;
    }

    void process(const float* freqMod, float* out, int n) {
        if (!out || n <= 0) return;
        if (freqMod)
            processModulated(freqMod, out, n);
        else
            processFixed(out, n);
        atStart_ = false;
        y1_ = dsp::flushDenormal(y1_);
        y2_ = dsp::flushDenormal(y2_);
    }

private:
    // 0.01 Hz up to one Hz below Nyquist; NaN plays 0.01 Hz, +inf the top.
    double clampHz(double hz) const {
        double f = hz > kMinHz ? hz : kMinHz;
        return std::min(f, 0.5 * sampleRate_ - 1.0);
    }

    void tune(double hz) {
        stepRad_ = clampHz(hz) * dsp::kTwoPi / sampleRate_;
        cosW_ = std::cos(stepRad_);
        sinW_ = std::sin(stepRad_);
        coeff_ = 2.0 * cosW_;
    }

    struct Quadrature {
        double sin;  // A sin(p)
        double cos;  // A cos(p)
    };

    // Amplitude A and phase p of the sample the recursion gives next. With
    // y1 = A sin(t) and y2 = A sin(t - w), p = t + w: A sin(p) = 2cos(w) y1 - y2
    // and A cos(p) = q cos(w) - y1 sin(w), where q = A cos(t) = (y1 cos(w) - y2) / sin(w).
    Quadrature nextPhase() const {
        double q = (y1_ * cosW_ - y2_) / sinW_;
        return {coeff_ * y1_ - y2_, q * cosW_ - y1_ * sinW_};
    }

    // Sets y1 and y2 so that the recursion at the current tuning gives next the sample at p.
    void seat(Quadrature next) {
        double sin2W = 2.0 * sinW_ * cosW_;
        double cos2W = 2.0 * cosW_ * cosW_ - 1.0;
        y1_ = next.sin * cosW_ - next.cos * sinW_;
        y2_ = next.sin * cos2W - next.cos * sin2W;
    }

    // The next sample's phase and the amplitude stay; only the step changes.
    // After a reset that phase is 0, so a note's frequency written right after
    // it starts a fresh sine at level "amp" (seated exactly, as a reset would).
    void retune(double hz) {
        if (atStart_) {
            tune(hz);
            reset();
            return;
        }
        Quadrature next = quadCurrent_ ? quad_ : nextPhase();
        tune(hz);
        seat(next);
    }

    void processFixed(float* out, int n) {
        const double c = coeff_;
        const double gain = ampLinear_;
        double y1 = y1_, y2 = y2_;
        for (int i = 0; i < n; ++i) {
            double y = c * y1 - y2;
            out[i] = static_cast<float>(gain * y);
            y2 = y1;
            y1 = y;
        }
        y1_ = y1;
        y2_ = y2;
        quadCurrent_ = false;
    }

    // Per-sample frequency: the state runs as a rotating quadrature pair
    // (A sin p, A cos p) at the phase p of the next sample, advanced after each
    // output by that sample's step (the convention of a phase accumulator), and
    // is turned back into two samples of the fixed tuning at the end. The pair
    // is also kept, so consecutive modulated blocks run on it unconverted.
    void processModulated(const float* freqMod, float* out, int n) {
        const double gain = ampLinear_;
        const double radPerHz = dsp::kTwoPi / sampleRate_;
        Quadrature next = quadCurrent_ ? quad_ : nextPhase();
        double s = next.sin, c = next.cos;
        for (int i = 0; i < n; ++i) {
            // Read before the write: the output may share the input's buffer.
            double w = clampHz(freqMod[i] + freqHz_) * radPerHz;
            out[i] = static_cast<float>(gain * s);
            double cw = std::cos(w), sw = std::sin(w);
            double sNext = s * cw + c * sw;
            c = c * cw - s * sw;
            s = sNext;
        }
        quad_ = {s, c};
        quadCurrent_ = true;
        seat(quad_);
    }

    static constexpr double kMinHz = 0.01;

    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    double ampLinear_ = 1.0;
    // tuning of "freq"
    double stepRad_ = 0.0;
    double cosW_ = 1.0;
    double sinW_ = 0.0;
    double coeff_ = 2.0;
    // state: the last two output samples (before "amp") ...
    double y1_ = 0.0;
    double y2_ = 0.0;
    bool atStart_ = true;  // reset and nothing played since
    // ... and, after a modulated block, the next sample as a quadrature pair,
    // valid until the fixed recursion or a reset moves on from it
    Quadrature quad_{0.0, 0.0};
    bool quadCurrent_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_sineOsc(Registry& r);
}
void tshost::ts_register_sineOsc(Registry& r) { registerOp<kelm::ops::SineOscOp_Rt>(r, "sineOsc"); }
