// Inductor-style single band: a cookbook peak whose Q follows "ironQ"
// (Q = 0.5 40^ironQ, 0.5 .. 20), or a slope-1 low or high shelf; one section
// in direct form I, designed in the setter.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/console_eq.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class InductorEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1, 2}}}};

    enum class Mode { Peak, LowShelf, HighShelf };

    explicit InductorEQOp_Rt(double sampleRate) : fs_(sampleRate) { recomputeCoefs(); }

    // Any finite value, whatever the name, ends in a redesign.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0)
            mode_ = static_cast<Mode>(roundToInt(value, 0, 2, 0));
        else if (std::strcmp(name, "freq") == 0)
            freqHz_ = std::clamp(value, 10.0, 20000.0);
        else if (std::strcmp(name, "gainDb") == 0)
            gainDb_ = std::clamp(value, -24.0, 24.0);
        else if (std::strcmp(name, "ironQ") == 0)
            ironQ_ = std::clamp(value, 0.0, 1.0);
        recomputeCoefs();
    }

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) { console::runFlushedDF1(coeffs_, section_, in, out, n); }

private:
    void recomputeCoefs() {
        const double hz = std::min(freqHz_, fs_ / 2.0 - 100.0);
        switch (mode_) {
            case Mode::Peak: coeffs_ = eq::peaking(hz, fs_, 0.5 * std::pow(40.0, ironQ_), gainDb_); break;
            case Mode::LowShelf: coeffs_ = eq::slopeOneLowShelf(hz, fs_, gainDb_); break;
            case Mode::HighShelf: coeffs_ = eq::slopeOneHighShelf(hz, fs_, gainDb_); break;
        }
    }

    const double fs_;
    // parameters
    Mode mode_ = Mode::Peak;
    double freqHz_ = 1000.0, gainDb_ = 0.0, ironQ_ = 0.3;
    // coefficients and state
    BiquadCoeffs coeffs_;
    BiquadDF1 section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_inductorEQ(Registry& r) { registerOp<kelm::ops::InductorEQOp_Rt>(r, "inductorEQ"); }
}  // namespace tshost
