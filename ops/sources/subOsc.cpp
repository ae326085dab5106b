// Sub-octave square: a flip-flop counter over the cycles of a fundamental,
// dividing it by 2 or by 4, with polyBLEP corrections at both edges of the
// square. The sub phase m = (counter + phase) * ratio runs over one sub cycle;
// the level is +1 while m is below 0.5 and -1 above.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SubOscOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"divider", {0, 1}}}};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit SubOscOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // "freq" and "amp" keep non-finite values (a NaN passes on to the output);
    // the comparisons below leave NaN unchanged on purpose.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = value < kMinHz ? kMinHz : (value > kMaxHz ? kMaxHz : value);
        } else if (std::strcmp(name, "divider") == 0) {
            setDivider(dsp::truncToInt(value, dsp::kIntMin, dsp::kIntMax, 0) == 1 ? Divider::ByFour
                                                                                 : Divider::ByTwo);
        } else if (std::strcmp(name, "amp") == 0) {
            ampLinear_ = value < 0.0 ? 0.0 : value;
        }
    }

    void reset() {
        phase_ = 0.0;
        level_ = 1.0;
        counter_ = 0;
    }

    void process(float* out, int n) {
        if (!out) return;
        switch (divider_) {
            case Divider::ByTwo: return run<Divider::ByTwo>(out, n);
            case Divider::ByFour: return run<Divider::ByFour>(out, n);
        }
    }

private:
    enum class Divider { ByTwo, ByFour };

    // A new division keeps the sounding level and moves the counter to the
    // first count of the matching half of the new sub cycle, so the sub phase
    // stays in [0, 1) and on the side of 0.5 that agrees with the level.
    void setDivider(Divider d) {
        if (d == divider_) return;
        divider_ = d;
        if (level_ > 0.0)
            counter_ = 0;
        else
            counter_ = d == Divider::ByTwo ? 1 : 2;
    }

    template <Divider D>
    void run(float* out, int n) {
        constexpr double ratio = D == Divider::ByTwo ? 0.5 : 0.25;
        const double fundamentalStep = freqHz_ / sampleRate_;
        const double subStep = fundamentalStep * ratio;
        const double gain = ampLinear_;
        double phase = phase_;
        double level = level_;
        int counter = counter_;
        for (int i = 0; i < n; ++i) {
            double m = (counter + phase) * ratio;
            double sinceFall = m + 0.5;
            if (sinceFall >= 1.0) sinceFall -= 1.0;
            out[i] = static_cast<float>(
                (level + dsp::polyBlepResidual(m, subStep) - dsp::polyBlepResidual(sinceFall, subStep)) * gain);
            phase += fundamentalStep;
            if (phase >= 1.0) {
                if constexpr (D == Divider::ByTwo) {
                    level = -level;
                    counter = 1 - counter;
                } else {
                    if (counter & 1) level = -level;
                    counter = (counter + 1) & 3;
                }
                phase -= 1.0;
            }
        }
        phase_ = phase;
        level_ = level;
        counter_ = counter;
    }

    static constexpr double kMinHz = 0.01;
    static constexpr double kMaxHz = 4000.0;

    const double sampleRate_;
    // parameters
    double freqHz_ = 110.0;
    Divider divider_ = Divider::ByTwo;
    double ampLinear_ = 0.5;
    // state
    double phase_ = 0.0;  // fundamental phase, cycles
    double level_ = 1.0;  // +1 or -1
    int counter_ = 0;     // fundamental cycles into the sub cycle: 0..1 (by two) or 0..3 (by four)
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_subOsc(Registry& r);
}
void tshost::ts_register_subOsc(Registry& r) { registerOp<kelm::ops::SubOscOp_Rt>(r, "subOsc"); }
