// Tape playback head bump: a boost-only cookbook peak (0 .. +12 dB) whose
// frequency, gain and Q glide, with dry/wet mix and output gain.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/smoothed_band.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class HeadBumpEQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Design values: frequency (Hz), gain (dB), Q; redesigned past 0.1 Hz, 0.01 dB, 0.01.
    struct Peak {
        static constexpr int kValues = 3;
        static constexpr double kThresholds[kValues] = {0.1, 0.01, 0.01};
        static BiquadCoeffs design(const double* v, double fs) { return eq::peaking(v[0], fs, v[2], v[1]); }
    };

    explicit HeadBumpEQOp_Rt(double sampleRate) : band_(sampleRate, {80.0, 2.0, 4.0}) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0)
            band_.setTarget(0, std::clamp(value, 20.0, 500.0));
        else if (std::strcmp(name, "gain") == 0)
            band_.setTarget(1, std::clamp(value, 0.0, 12.0));
        else if (std::strcmp(name, "Q") == 0)
            band_.setTarget(2, std::clamp(value, 0.5, 15.0));
        else if (std::strcmp(name, "mix") == 0)
            band_.setMix(std::clamp(value, 0.0, 1.0));
        else if (std::strcmp(name, "output") == 0)
            band_.setOutputDb(std::clamp(value, -24.0, 24.0));
    }

    void reset() { band_.reset(); }
    void process(const float* in, float* out, int n) { band_.process(in, out, n); }

private:
    eq::SmoothedBand<Peak> band_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_headBumpEQ(Registry& r) { registerOp<kelm::ops::HeadBumpEQOp_Rt>(r, "headBumpEQ"); }
}  // namespace tshost
