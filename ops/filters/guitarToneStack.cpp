// Circuit model of the passive three-knob guitar-amp tone stack (treble,
// middle and bass pots with three capacitors and four resistors): its
// third-order analog transfer function from the component values, mapped by
// the bilinear transform with c = 2 fs (no prewarping). The knobs glide
// (30 ms); the coefficients are recomputed whenever a smoothed knob moved and
// reused, bit for bit the same, while none moves.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class GuitarToneStackOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    struct Components {
        double C1, C2, C3, R1, R2, R3, R4;
    };
    // Component sets: 0, and 1 with larger capacitors and a smaller fixed resistor.
    static constexpr Components kModels[2] = {{250e-12, 20e-9, 20e-9, 250e3, 1e6, 25e3, 56e3},
                                              {500e-12, 22e-9, 22e-9, 250e3, 1e6, 25e3, 33e3}};

    struct AnalogCoeffs {
        double b1, b2, b3, a1, a2, a3;
    };

    explicit GuitarToneStackOp_Rt(double sampleRate)
        : fs_(sampleRate),
          c_(2.0 * sampleRate),
          parts_(kModels[0]),
          treble_(0.5, eq::kKnobGlideSeconds, fs_),
          mid_(0.5, eq::kKnobGlideSeconds, fs_),
          bass_(0.5, eq::kKnobGlideSeconds, fs_),
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bass") == 0)
            bass_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mid") == 0)
            mid_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "treble") == 0)
            treble_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = std::clamp(value, 0.0, 4.0);
        else if (std::strcmp(name, "model") == 0) {
            parts_ = kModels[roundToInt(std::clamp(value, 0.0, 1.0), 0, 1, 0)];
            designedFor_[0] = NAN;  // not smoothed: applies at the next sample
        }
    }

    void reset() {
        x1_ = x2_ = x3_ = y1_ = y2_ = y3_ = 0.0;
        for (auto* g : {&treble_, &mid_, &bass_, &trim_}) g->snap();
    }

    // The analog coefficients of H(s) = (b1 s + b2 s^2 + b3 s^3) / (1 + a1 s + a2 s^2 + a3 s^3)
    // for pot positions t, m, l and the current components.
    AnalogCoeffs sCoeffs(double t, double m, double l) const {
        const auto [C1, C2, C3, R1, R2, R3, R4] = parts_;
        const double m2 = m * m, R3s = R3 * R3, C123 = C1 * C2 * C3;
        AnalogCoeffs k;
        k.b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);
        k.b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m2 * (C1 * C3 * R3s + C2 * C3 * R3s) +
               m * (C1 * C3 * R1 * R3 + C1 * C3 * R3s + C2 * C3 * R3s) +
               l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
               l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
        k.b3 = l * m * (C123 * R1 * R2 * R3 + C123 * R2 * R3 * R4) - m2 * (C123 * R1 * R3s + C123 * R3s * R4) +
               m * (C123 * R1 * R3s + C123 * R3s * R4) + t * C123 * R1 * R3 * R4 - t * m * C123 * R1 * R3 * R4 +
               t * l * C123 * R1 * R2 * R4;
        k.a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 * R2 + C2 * R2);
        k.a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3s + C2 * C3 * R3s) +
               l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) - m2 * (C1 * C3 * R3s + C2 * C3 * R3s) +
               l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
               (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 + C1 * C3 * R3 * R4 +
                C2 * C3 * R3 * R4);
        k.a3 = l * m * (C123 * R1 * R2 * R3 + C123 * R2 * R3 * R4) - m2 * (C123 * R1 * R3s + C123 * R3s * R4) +
               m * (C123 * R3s * R4 + C123 * R1 * R3s - C123 * R1 * R3 * R4) + l * C123 * R1 * R2 * R4 +
               C123 * R1 * R3 * R4;
        return k;
    }

    // An unconnected input runs the filter on zeros, so its tail rings out.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        const bool still = trim_.settled() && treble_.settled() && mid_.settled() && bass_.settled() &&
                           treble_.value == designedFor_[0] && mid_.value == designedFor_[1] &&
                           bass_.value == designedFor_[2];
        if (still) {
            runStill(in, out, n);
            return;
        }
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double trim = trim_.step(), t = treble_.step(), m = mid_.step(), l = bass_.step();
            if (t != designedFor_[0] || m != designedFor_[1] || l != designedFor_[2]) design(t, m, l);
            out[i] = static_cast<float>(flushDenormal(trim * filter(x)));
        }
        clearNonFiniteInputs();
    }

private:
    // With still knobs: the third-order section as designed, constant trim.
    void runStill(const float* in, float* out, int n) {
        const double trim = trim_.value;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(flushDenormal(trim * filter(inputAt(in, i))));
        clearNonFiniteInputs();
    }

    // The difference equation; a non-finite result is stored and returned as 0.
    double filter(double x) {
        double y = (B_[0] * x + B_[1] * x1_ + B_[2] * x2_ + B_[3] * x3_ - A_[1] * y1_ - A_[2] * y2_ - A_[3] * y3_) * invA0_;
        if (!std::isfinite(y)) y = 0.0;
        x3_ = x2_;
        x2_ = x1_;
        x1_ = x;
        y3_ = y2_;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

    void clearNonFiniteInputs() {
        if (!(std::isfinite(x1_) && std::isfinite(x2_) && std::isfinite(x3_))) x1_ = x2_ = x3_ = 0.0;
    }

    // Pot positions are held to 1e-4 .. 0.9999 inside the model.
    void design(double t, double m, double l) {
        designedFor_[0] = t;
        designedFor_[1] = m;
        designedFor_[2] = l;
        auto pot = [](double v) { return std::clamp(v, 1e-4, 0.9999); };
        const AnalogCoeffs k = sCoeffs(pot(t), pot(m), pot(l));
        const double c = c_, c2 = c * c, c3 = c2 * c;
        B_[0] = -k.b1 * c - k.b2 * c2 - k.b3 * c3;
        B_[1] = -k.b1 * c + k.b2 * c2 + 3.0 * k.b3 * c3;
        B_[2] = k.b1 * c + k.b2 * c2 - 3.0 * k.b3 * c3;
        B_[3] = k.b1 * c - k.b2 * c2 + k.b3 * c3;
        const double a0 = -1.0 - k.a1 * c - k.a2 * c2 - k.a3 * c3;
        A_[1] = -3.0 - k.a1 * c + k.a2 * c2 + 3.0 * k.a3 * c3;
        A_[2] = -3.0 + k.a1 * c + k.a2 * c2 - 3.0 * k.a3 * c3;
        A_[3] = -1.0 + k.a1 * c - k.a2 * c2 + k.a3 * c3;
        invA0_ = 1.0 / a0;
    }

    const double fs_;
    const double c_;  // bilinear constant 2 fs
    // parameters and their glides
    Components parts_;
    eq::Glide treble_, mid_, bass_, trim_;
    // coefficients, for the knob positions they were designed for
    double designedFor_[3] = {NAN, NAN, NAN};
    double B_[4] = {}, A_[4] = {}, invA0_ = 1.0;
    // state
    double x1_ = 0.0, x2_ = 0.0, x3_ = 0.0, y1_ = 0.0, y2_ = 0.0, y3_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_guitarToneStack(Registry& r) { registerOp<kelm::ops::GuitarToneStackOp_Rt>(r, "guitarToneStack"); }
}  // namespace tshost
