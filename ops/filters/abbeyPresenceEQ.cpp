// Console presence band: a cookbook peaking section on one of eight switch
// frequencies, its gain in 2 dB steps when "stepped" is on; direct form I in
// double precision.

#include <algorithm>
#include <cmath>

#include "ops/filters/console_eq.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

// A finite value for a known parameter redesigns the single section at once, inside setParam, so
// process only has to run the stored coefficients. A redesign leaves the filter state alone, and
// the sound carries on from where it was.
class AbbeyPresenceEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{
        {"stepped", {0, 1}}, {"freqIdx", tshost::WholeNumbers{0, 7}}}};

    static constexpr double kFreqs[8] = {500, 800, 1200, 1800, 2800, 4200, 6500, 10000};

    explicit AbbeyPresenceEQOp_Rt(double sampleRate) : fs_(sampleRate) { recompute(); }

    void setParam(const char* name, double value) {
        // std::clamp passes a NaN through, and one stored in gainDb_ or q_ would reach the
        // coefficients. Infinities are dropped here too, not clamped to a limit.
        if (!std::isfinite(value)) return;
        // The clamp keeps the index inside kFreqs: a value of 9 becomes 7, the 10000 Hz position.
        if (std::strcmp(name, "freqIdx") == 0)
            freqIdx_ = static_cast<int>(roundToInt(std::clamp(value, 0.0, 7.0), 0, 7, 4));
        else if (std::strcmp(name, "gainDb") == 0)
            gainDb_ = std::clamp(value, -10.0, 10.0);
        else if (std::strcmp(name, "stepped") == 0)
            stepped_ = value > 0.5;
        else if (std::strcmp(name, "q") == 0)
            q_ = std::clamp(value, 0.5, 20.0);
        else
            return;
        recompute();
    }

    void reset() { section_.reset(); }

    void process(const float* in, float* out, int n) { console::runFlushedDF1(coeffs_, section_, in, out, n); }

private:
    void recompute() {
        // Holds the centre 100 Hz below half the sampling rate: at 16 kHz the 10000 Hz position
        // runs at 7900 Hz.
        const double hz = std::min(kFreqs[freqIdx_], fs_ / 2.0 - 100.0);
        coeffs_ = eq::peaking(hz, fs_, q_, console::steppedGainDb(gainDb_, stepped_));
    }

    const double fs_;
    // parameters
    int freqIdx_ = 4;
    double gainDb_ = 0.0;
    bool stepped_ = true;
    double q_ = 4.0;
    // coefficients and state
    BiquadCoeffs coeffs_;
    BiquadDF1 section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_abbeyPresenceEQ(Registry& r) { registerOp<kelm::ops::AbbeyPresenceEQOp_Rt>(r, "abbeyPresenceEQ"); }
}  // namespace tshost
