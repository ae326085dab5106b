// Console bass shelf fixed at 500 Hz: a slope-1 cookbook low shelf whose gain
// moves in 2 dB steps when "stepped" is on; direct form I in double precision.

#include <algorithm>
#include <cmath>

#include "ops/filters/console_eq.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class Abbey500HzBassOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"stepped", {0, 1}}}};

    explicit Abbey500HzBassOp_Rt(double sampleRate) : fs_(sampleRate) { recompute(); }

    // Every call recomputes, whatever the name. A NaN "gainDb" is ignored (it
    // would make the coefficients, and the output from then on, NaN);
    // infinities clamp to +-10 dB, and a NaN "stepped" turns quantising off.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "gainDb") == 0) {
            if (!std::isnan(value)) gainDb_ = std::clamp(value, -10.0, 10.0);
        } else if (std::strcmp(name, "stepped") == 0) {
            stepped_ = value > 0.5;
        }
        recompute();
    }

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) { console::runFlushedDF1(coeffs_, section_, in, out, n); }

private:
    void recompute() {
        const double hz = std::min(500.0, fs_ / 2.0 - 100.0);
        coeffs_ = eq::slopeOneLowShelf(hz, fs_, console::steppedGainDb(gainDb_, stepped_));
    }

    const double fs_;
    // parameters
    double gainDb_ = 0.0;
    bool stepped_ = true;
    // coefficients and state
    BiquadCoeffs coeffs_;
    BiquadDF1 section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_abbey500HzBass(Registry& r) { registerOp<kelm::ops::Abbey500HzBassOp_Rt>(r, "abbey500HzBass"); }
}  // namespace tshost
