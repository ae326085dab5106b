// Circuit model of the passive three-knob guitar-amp tone stack (treble,
// middle and bass pots with three capacitors and four resistors): its
// third-order analog transfer function from the component values, mapped by
// the bilinear transform with c = 2 fs (no prewarping). The knobs glide
// (30 ms); the coefficients are recomputed whenever a smoothed knob moved and
// reused, bit for bit the same, while none moves. A "model" switch crossfades
// from the stack of the old components, running on its own state, to one of
// the new components started from rest (switch_crossfade.h).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/switch_crossfade.h"
#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class GuitarToneStackOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"model", {0, 1}}}};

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
          treble_(0.5, eq::kKnobGlideSeconds, fs_),
          mid_(0.5, eq::kKnobGlideSeconds, fs_),
          bass_(0.5, eq::kKnobGlideSeconds, fs_),
          trim_(1.0, eq::kTrimGlideSeconds, fs_),
          switch_(sampleRate, 0) {}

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
        else if (std::strcmp(name, "model") == 0)
            switch_.select(static_cast<int>(roundToInt(std::clamp(value, 0.0, 1.0), 0, 1, 0)));
    }

    void reset() {
        for (Stack& s : stacks_) s.clearState();
        for (auto* g : {&treble_, &mid_, &bass_, &trim_}) g->snap();
        switch_.snap();
        stacks_[switch_.live()].use(kModels[switch_.wanted()]);
    }

    // The analog coefficients of H(s) = (b1 s + b2 s^2 + b3 s^3) / (1 + a1 s + a2 s^2 + a3 s^3)
    // for pot positions t, m, l and the components `parts`.
    static AnalogCoeffs sCoeffs(const Components& parts, double t, double m, double l) {
        const auto [C1, C2, C3, R1, R2, R3, R4] = parts;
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
        switch_.run(
            n, [&](int to, int from) { return enter(to, from); },
            [&](int slot, int first, int count) { runAlone(slot, in, out, first, first + count); },
            [&](const FadeStretch& f, int first, int count) { runFade(f, in, out, first, first + count); });
        for (Stack& s : stacks_) s.clearNonFiniteInputs();
    }

private:
    // One component set's third-order section: its components, coefficients
    // for the knob positions they were designed for, and state.
    struct Stack {
        Components parts = kModels[0];
        double designedFor[3] = {NAN, NAN, NAN};
        double B[4] = {}, A[4] = {}, invA0 = 1.0;
        double x1 = 0.0, x2 = 0.0, x3 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;

        void use(const Components& p) {
            parts = p;
            designedFor[0] = NAN;  // designs anew at the next sample
        }
        bool designedAt(double t, double m, double l) const {
            return t == designedFor[0] && m == designedFor[1] && l == designedFor[2];
        }

        // Pot positions are held to 1e-4 .. 0.9999 inside the model. Inlined
        // into the per-sample loops that call it: as a call it costs gliding
        // knobs about 5 %.
        [[gnu::always_inline]] void design(double c, double t, double m, double l) {
            designedFor[0] = t;
            designedFor[1] = m;
            designedFor[2] = l;
            auto pot = [](double v) { return std::clamp(v, 1e-4, 0.9999); };
            const AnalogCoeffs k = sCoeffs(parts, pot(t), pot(m), pot(l));
            const double c2 = c * c, c3 = c2 * c;
            B[0] = -k.b1 * c - k.b2 * c2 - k.b3 * c3;
            B[1] = -k.b1 * c + k.b2 * c2 + 3.0 * k.b3 * c3;
            B[2] = k.b1 * c + k.b2 * c2 - 3.0 * k.b3 * c3;
            B[3] = k.b1 * c - k.b2 * c2 + k.b3 * c3;
            const double a0 = -1.0 - k.a1 * c - k.a2 * c2 - k.a3 * c3;
            A[1] = -3.0 - k.a1 * c + k.a2 * c2 + 3.0 * k.a3 * c3;
            A[2] = -3.0 + k.a1 * c + k.a2 * c2 - 3.0 * k.a3 * c3;
            A[3] = -1.0 + k.a1 * c - k.a2 * c2 + k.a3 * c3;
            invA0 = 1.0 / a0;
        }

        // The difference equation; a non-finite result is stored and returned as 0.
        double filter(double x) {
            double y = (B[0] * x + B[1] * x1 + B[2] * x2 + B[3] * x3 - A[1] * y1 - A[2] * y2 - A[3] * y3) * invA0;
            if (!std::isfinite(y)) y = 0.0;
            x3 = x2;
            x2 = x1;
            x1 = x;
            y3 = y2;
            y2 = y1;
            y1 = y;
            return y;
        }

        void clearState() { x1 = x2 = x3 = y1 = y2 = y3 = 0.0; }
        bool atRest() const { return x1 == 0.0 && x2 == 0.0 && x3 == 0.0 && y1 == 0.0 && y2 == 0.0 && y3 == 0.0; }
        void clearNonFiniteInputs() {
            if (!(std::isfinite(x1) && std::isfinite(x2) && std::isfinite(x3))) x1 = x2 = x3 = 0.0;
        }
    };

    // Readies `to` for the selected components, from rest: it hears the
    // input start now. Nothing to fade from when `from` is at rest too.
    bool enter(int to, int from) {
        stacks_[to].use(kModels[switch_.value(to)]);
        stacks_[to].clearState();
        return !stacks_[from].atRest();
    }

    bool knobsStill(const Stack& s) const {
        return trim_.settled() && treble_.settled() && mid_.settled() && bass_.settled() &&
               s.designedAt(treble_.value, mid_.value, bass_.value);
    }

    // Samples first .. last - 1 through one stack.
    void runAlone(int slot, const float* in, float* out, int first, int last) {
        if (knobsStill(stacks_[slot])) {
            runStill(stacks_[slot], in, out, first, last);
            return;
        }
        Stack s = stacks_[slot];
        for (int i = first; i < last; ++i) {
            const double x = inputAt(in, i);
            const double trim = trim_.step(), t = treble_.step(), m = mid_.step(), l = bass_.step();
            if (!s.designedAt(t, m, l)) s.design(c_, t, m, l);
            out[i] = static_cast<float>(flushDenormal(trim * s.filter(x)));
        }
        stacks_[slot] = s;
    }

    // With still knobs: the section as designed, constant trim.
    void runStill(Stack& s, const float* in, float* out, int first, int last) {
        const double trim = trim_.value;
        for (int i = first; i < last; ++i) out[i] = static_cast<float>(flushDenormal(trim * s.filter(inputAt(in, i))));
    }

    // Samples first .. last - 1 through both stacks, crossfaded.
    void runFade(const FadeStretch& f, const float* in, float* out, int first, int last) {
        Stack leaving = stacks_[f.from], entering = stacks_[f.to];
        for (int i = first; i < last; ++i) {
            const double x = inputAt(in, i);
            const double trim = trim_.step(), t = treble_.step(), m = mid_.step(), l = bass_.step();
            if (!leaving.designedAt(t, m, l)) leaving.design(c_, t, m, l);
            if (!entering.designedAt(t, m, l)) entering.design(c_, t, m, l);
            const double a = leaving.filter(x), b = entering.filter(x);
            out[i] = static_cast<float>(flushDenormal(trim * (a + f.gain(i - first) * (b - a))));
        }
        stacks_[f.from] = leaving;
        stacks_[f.to] = entering;
    }

    const double fs_;
    const double c_;  // bilinear constant 2 fs
    // parameters and their glides
    eq::Glide treble_, mid_, bass_, trim_;
    // a stack per slot, and the crossfade between them
    Stack stacks_[2];
    SwitchCrossfade switch_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_guitarToneStack(Registry& r) { registerOp<kelm::ops::GuitarToneStackOp_Rt>(r, "guitarToneStack"); }
}  // namespace tshost
