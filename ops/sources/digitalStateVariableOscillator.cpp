// Coupled-form (Chamberlin "magic circle") quadrature oscillator: two
// integrators in a loop, s += k c; c -= k s, with k = 2 sin(w/2), w = 2 pi f / fs.
// It plays s = A sin(t), c = A cos(t + w/2): the cosine output leads the sine
// by a quarter cycle and half a sample. The update has determinant 1 and
// conserves s^2 + c^2 + k s c = A^2 cos^2(w/2), so while k stays the level
// neither grows nor decays and needs no flushing. That form depends on k:
// carried unchanged into another k, the pair would play at another level
// after every change of "freq". So when k changes, the pair is seated at its
// phase on the unit level for the new k. The start (0, 1) has the level
// 1/cos(w/2) (+17 dB at 20 kHz and 44.1 kHz, and no bound as f nears fs/2):
// the default frequency, never written, keeps it; a written one starts on the
// unit level too.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DigitalStateVariableOscillatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<2> kOutputs{"sin", "cos"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit DigitalStateVariableOscillatorOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            freqWritten_ = dsp::setIfFinite(freqHz_, value, 0.01, 20000.0) || freqWritten_;
        else if (std::strcmp(name, "amp") == 0)
            dsp::setIfFinite(ampLinear_, value, 0.0, 4.0);
    }

    void reset() {
        sin_ = 0.0;
        cos_ = 1.0;
        stepK_ = kStart;
    }

    void process(float* sinOut, float* cosOut, int n) {
        if (!sinOut && !cosOut) return;
        const double k = 2.0 * std::sin(dsp::kPi / sampleRate_ * freqHz_);
        if (std::isnan(stepK_)) {
            // From the start (0, 1), at phase 0.
            if (freqWritten_) cos_ = halfAngleCos(k);
        } else if (k != stepK_) {
            seatOnUnitLevel(k);
        }
        stepK_ = k;
        const double gain = ampLinear_;
        double s = sin_, c = cos_;
        for (int i = 0; i < n; ++i) {
            s += k * c;
            c -= k * s;
            if (sinOut) sinOut[i] = static_cast<float>(gain * s);
            if (cosOut) cosOut[i] = static_cast<float>(gain * c);
        }
        sin_ = s;
        cos_ = c;
    }

private:
    // Reads the phase t from s = A sin(t) and c + (k/2) s = A cos(t) cos(w/2)
    // for the step the pair ran with, and puts the pair at that phase with
    // A = 1 for the step kNew. At |k| = 2 (f = fs/2) the form degenerates and
    // holds no readable phase: the pair comes out at t = 0 or pi.
    void seatOnUnitLevel(double kNew) {
        const double sinPart = sin_ * halfAngleCos(stepK_), cosPart = cos_ + 0.5 * stepK_ * sin_;
        const double radius = std::hypot(sinPart, cosPart);
        const double sinT = radius > 0.0 ? sinPart / radius : 0.0, cosT = radius > 0.0 ? cosPart / radius : 1.0;
        sin_ = sinT;
        cos_ = halfAngleCos(kNew) * cosT - 0.5 * kNew * sinT;
    }
    // cos(w/2) for k = 2 sin(w/2).
    static double halfAngleCos(double k) { return std::sqrt(std::max(0.0, 1.0 - 0.25 * k * k)); }

    // Marks the start (0, 1), before any step has run.
    static constexpr double kStart = std::numeric_limits<double>::quiet_NaN();

    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    double ampLinear_ = 1.0;
    bool freqWritten_ = false;
    // state
    double sin_ = 0.0;
    double cos_ = 1.0;
    double stepK_ = kStart;  // the k the pair last ran with
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_digitalStateVariableOscillator(Registry& r);
}
void tshost::ts_register_digitalStateVariableOscillator(Registry& r) {
    registerOp<kelm::ops::DigitalStateVariableOscillatorOp_Rt>(r, "digitalStateVariableOscillator");
}
