// Low-frequency oscillator with six shapes: sine (a coupled-form pair that
// runs on its own and is put back on the phase when the rate is set),
// triangle, square, falling and rising ramps, and a random step drawn on each
// wrap of the phase.

#include <cmath>
#include <cstring>

#include "ops/common/coupled_sine.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LfoOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"lfo"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"shape", {0, 1, 2, 3, 4, 5}}}};

    enum class Shape { Sine, Triangle, Square, FallingRamp, RisingRamp, RandomStep };

    // The golden-ratio word, stepped once at creation.
    static constexpr uint32_t kCreationSeed = 2654435769u;

    explicit LfoOp_Rt(double sampleRate) : sampleRate_(sampleRate) {
        setRate(1.0);
        reset();
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "rateHz") == 0) {
            // A non-finite rate would leave the phase NaN for good: dropped.
            if (std::isfinite(value)) setRate(value);
        } else if (std::strcmp(name, "shape") == 0) {
            if (!std::isfinite(value)) return;
            const double s = std::trunc(value);
            if (s >= 0.0 && s <= 5.0) shape_ = static_cast<Shape>(static_cast<int>(s));
        } else if (std::strcmp(name, "amount") == 0) {
            amount_ = value;  // unchecked: a non-finite amount passes on
        } else if (std::strcmp(name, "offset") == 0) {
            offset_ = value;
        }
    }

    void reset() {
        phase_ = 0.0;
        sine_.restart();
        rng_.state = kCreationSeed;
        heldValue_ = rng_.bipolar();
    }

    void process(float* out, int n) {
        if (!out) return;
        switch (shape_) {
            case Shape::Sine: run<Shape::Sine>(out, n); break;
            case Shape::Triangle: run<Shape::Triangle>(out, n); break;
            case Shape::Square: run<Shape::Square>(out, n); break;
            case Shape::FallingRamp: run<Shape::FallingRamp>(out, n); break;
            case Shape::RisingRamp: run<Shape::RisingRamp>(out, n); break;
            case Shape::RandomStep: run<Shape::RandomStep>(out, n); break;
        }
        // The pair can only lose its magnitude by arithmetic accident; put it back on the phase.
        if (!sine_.healthy()) sine_.seat(phase_);
    }

private:
    void setRate(double hz) {
        rateHz_ = hz;
        sine_.setRate(hz / sampleRate_);
        sine_.seat(phase_);
    }

    template <Shape S>
    void run(float* out, int n) {
        const double inc = rateHz_ / sampleRate_, amount = amount_, offset = offset_;
        double phase = phase_;
        dsp::CoupledSinePair sine = sine_;
        for (int i = 0; i < n; ++i) {
            phase += inc;
            if (phase >= 1.0 || phase < 0.0) {
                phase = dsp::wrapPhase(phase);
                heldValue_ = rng_.bipolar();
            }
            const double s = sine.step();
            double w;
            if constexpr (S == Shape::Sine) {
                w = s;
            } else if constexpr (S == Shape::Triangle) {
                double t = phase + 0.25;
                if (t >= 1.0) t -= 1.0;
                w = 1.0 - 4.0 * std::fabs(t - 0.5);
            } else if constexpr (S == Shape::Square) {
                w = phase < 0.5 ? 1.0 : -1.0;
            } else if constexpr (S == Shape::FallingRamp) {
                w = 1.0 - 2.0 * phase;
            } else if constexpr (S == Shape::RisingRamp) {
                w = 2.0 * phase - 1.0;
            } else {
                w = heldValue_;
            }
            out[i] = static_cast<float>(w * amount + offset);
        }
        phase_ = phase;
        sine_ = sine;
    }

    const double sampleRate_;
    // parameters
    double rateHz_ = 1.0;
    Shape shape_ = Shape::Sine;
    double amount_ = 1.0;
    double offset_ = 0.0;
    // state
    double phase_ = 0.0;
    dsp::CoupledSinePair sine_;
    dsp::LcgRng rng_{kCreationSeed};
    double heldValue_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lfo(Registry& r) { registerOp<kelm::ops::LfoOp_Rt>(r, "lfo"); }
}  // namespace tshost
