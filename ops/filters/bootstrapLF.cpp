// Low-frequency roll-off of a bootstrapped stage: a resonant cookbook
// high-pass (1 .. 50 Hz, Q 0.5 .. 15) whose corner and Q glide, with dry/wet
// mix and output gain.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/smoothed_band.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class BootstrapLFOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Design values: corner (Hz), Q; redesigned past 0.01 Hz and 0.001.
    struct Highpass {
        static constexpr int kValues = 2;
        static constexpr double kThresholds[kValues] = {0.01, 0.001};
        static BiquadCoeffs design(const double* v, double fs) { return cookbookHighpass(cookbookW0(v[0], fs), v[1]); }
    };

    explicit BootstrapLFOp_Rt(double sampleRate) : band_(sampleRate, {6.0, 2.0}) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0)
            band_.setTarget(0, std::clamp(value, 1.0, 50.0));
        else if (std::strcmp(name, "Q") == 0)
            band_.setTarget(1, std::clamp(value, 0.5, 15.0));
        else if (std::strcmp(name, "mix") == 0)
            band_.setMix(std::clamp(value, 0.0, 1.0));
        else if (std::strcmp(name, "output") == 0)
            band_.setOutputDb(std::clamp(value, -24.0, 24.0));
    }

    void reset() { band_.reset(); }
    void process(const float* in, float* out, int n) { band_.process(in, out, n); }

private:
    eq::SmoothedBand<Highpass> band_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_bootstrapLF(Registry& r) { registerOp<kelm::ops::BootstrapLFOp_Rt>(r, "bootstrapLF"); }
}  // namespace tshost
