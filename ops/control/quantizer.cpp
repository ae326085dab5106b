// Snaps a signal to the grid offset + k x step: nearest point (halves away
// from zero), the point at or below, or the point at or above.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns each sample into a whole number of grid steps and back: process() picks a run() for the
// stored mode, which subtracts the offset, scales to steps, lets snap() round, then undoes the
// scaling and shift. A step of 0 bypasses the grid. Nothing is carried from sample to sample, so a
// new setting takes full effect at the next process() call.
class QuantizerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1, 2}}}};

    enum class Mode { Nearest, Down, Up };

    explicit QuantizerOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "step") == 0) {
            // Only the size matters, as -0.25 and 0.25 space the points alike; 0 is kept and means
            // bypass.
            step_ = std::fabs(value);
        } else if (std::strcmp(name, "offset") == 0) {
            offset_ = value;
        } else if (std::strcmp(name, "mode") == 0) {
            const int64_t m = dsp::roundToInt(value, dsp::kIntMin, dsp::kIntMax, 0);
            // Whatever rounds to neither 1 nor 2 falls back to Nearest.
            mode_ = m == 1 ? Mode::Down : m == 2 ? Mode::Up : Mode::Nearest;
        }
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        // Has to come before run(), which divides by the step; memmove permits in-place use.
        if (step_ == 0.0) {
            if (in) std::memmove(out, in, sizeof(float) * static_cast<std::size_t>(n));
            else std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(n));
            return;
        }
        switch (mode_) {
            case Mode::Nearest: run<Mode::Nearest>(in, out, n); break;
            case Mode::Down: run<Mode::Down>(in, out, n); break;
            case Mode::Up: run<Mode::Up>(in, out, n); break;
        }
    }

private:
    template <Mode M>
    static double snap(double x) {
        if constexpr (M == Mode::Nearest) return std::round(x);
        else if constexpr (M == Mode::Down) return std::floor(x);
        else return std::ceil(x);
    }

    template <Mode M>
    void run(const float* in, float* out, int n) const {
        const double step = step_, offset = offset_;
        // The result need not be 0: step 0.125 with offset 0.05 gives -0.4 steps, Nearest makes
        // that 0, and the output is 0.05.
        if (!in) {
            // A missing input is a constant 0, snapped with a true division.
            const auto v = static_cast<float>(snap<M>(-offset / step) * step + offset);
            for (int i = 0; i < n; ++i) out[i] = v;
            return;
        }
        const double perStep = 1.0 / step;
        // With step 0.125 and offset 0, 0.3 is 2.4 steps: Nearest and Down give 0.25, Up gives
        // 0.375.
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(snap<M>((in[i] - offset) * perStep) * step + offset);
    }

    // parameters
    double step_ = 0.125;
    double offset_ = 0.0;
    Mode mode_ = Mode::Nearest;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_quantizer(Registry& r) { registerOp<kelm::ops::QuantizerOp_Rt>(r, "quantizer"); }
}  // namespace tshost
