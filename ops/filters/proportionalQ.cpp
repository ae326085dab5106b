// Peaking band whose bandwidth narrows as its gain grows: Q follows the gain
// magnitude through a fixed table (piecewise linear, 0.2 at 0 dB to 1.06 at
// 12 dB and above). One cookbook section in transposed direct form II with a
// linear dry/wet mix.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class ProportionalQOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Gain magnitude (dB) and Q, indexed together.
    static constexpr double kGainDb[6] = {0, 2, 4, 6, 9, 12};
    static constexpr double kQ[6] = {0.2, 0.27, 0.4, 0.7, 0.86, 1.06};

    static double qForGain(double gainDb) {
        const double g = std::fabs(gainDb);
        if (g >= kGainDb[5]) return kQ[5];
        int i = 0;
        for (int k = 1; k <= 4; ++k) i += g > kGainDb[k];
        const double q = kQ[i] + (kQ[i + 1] - kQ[i]) * (g - kGainDb[i]) / (kGainDb[i + 1] - kGainDb[i]);
        return std::max(q, 0.001);
    }

    explicit ProportionalQOp_Rt(double sampleRate) : fs_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = std::clamp(value, 20.0, std::max(20.0, 0.49 * fs_));
            recompute();
        } else if (std::strcmp(name, "gainDb") == 0) {
            gainDb_ = std::clamp(value, -24.0, 24.0);
            recompute();
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        section_.reset();
        recompute();
    }

    // An unconnected input runs the filter on zeros: the output is mix times its tail.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        const BiquadCoeffs k = coeffs_;
        const double mix = mix_;
        BiquadTDF2 s = section_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double y = s.step(k, x);
            out[i] = static_cast<float>(x + (y - x) * mix);
        }
        eq::settle(s);
        section_ = s;
    }

private:
    // 0 dB is an exact identity.
    void recompute() {
        if (gainDb_ == 0.0) {
            coeffs_ = eq::kIdentity;
            return;
        }
        const double hz = freqHz_ < 20.0 ? 20.0 : std::min(freqHz_, 0.49 * fs_);
        coeffs_ = eq::peaking(hz, fs_, qForGain(gainDb_), gainDb_);
    }

    const double fs_;
    // parameters
    double freqHz_ = 1000.0, gainDb_ = 0.0, mix_ = 1.0;
    // coefficients and state
    BiquadCoeffs coeffs_;
    BiquadTDF2 section_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_proportionalQ(Registry& r) { registerOp<kelm::ops::ProportionalQOp_Rt>(r, "proportionalQ"); }
}  // namespace tshost
