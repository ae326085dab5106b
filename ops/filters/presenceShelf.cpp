// Presence peak followed by a slope-1 high shelf at the same frequency: two
// cookbook sections in direct form I, designed in the setter, outputs below
// 1e-30 flushed.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class PresenceShelfOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit PresenceShelfOp_Rt(double sampleRate) : fs_(sampleRate) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0)
            freqHz_ = std::clamp(value, 10.0, std::max(10.0, fs_ / 2.0 - 100.0));
        else if (std::strcmp(name, "peakDb") == 0)
            peakDb_ = std::clamp(value, -24.0, 24.0);
        else if (std::strcmp(name, "peakQ") == 0)
            peakQ_ = std::clamp(value, 0.1, 10.0);
        else if (std::strcmp(name, "shelfDb") == 0)
            shelfDb_ = std::clamp(value, -24.0, 24.0);
        else
            return;
        recompute();
    }

    void reset() {
        peak_.reset();
        shelf_.reset();
    }

    // A null input writes zeros and keeps the state.
    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        BiquadDF1 peak = peak_, shelf = shelf_;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(shelf.stepFlushed(shelfK_, peak.stepFlushed(peakK_, in[i])));
        eq::settle(peak);
        eq::settle(shelf);
        peak_ = peak;
        shelf_ = shelf;
    }

private:
    void recompute() {
        peakK_ = eq::peaking(freqHz_, fs_, peakQ_, peakDb_);
        shelfK_ = eq::slopeOneHighShelf(freqHz_, fs_, shelfDb_);
    }

    const double fs_;
    // parameters
    double freqHz_ = 5000.0, peakDb_ = 0.0, peakQ_ = 1.5, shelfDb_ = 0.0;
    // coefficients and state
    BiquadCoeffs peakK_, shelfK_;
    BiquadDF1 peak_, shelf_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_presenceShelf(Registry& r) { registerOp<kelm::ops::PresenceShelfOp_Rt>(r, "presenceShelf"); }
}  // namespace tshost
