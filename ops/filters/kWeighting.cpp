// K-weighting pre-filter of loudness measurement (ITU-R BS.1770): the +4 dB
// high shelf and the RLB high-pass, each the bilinear transform of its analog
// prototype pre-warped at its own centre frequency, so that at 48 kHz the
// coefficients are the tabulated ones and at other rates the curve is the same.

#include <algorithm>
#include <cmath>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

// Shelf: H(s) = (Vh s^2 + Vb (W/Q) s + W^2) / (s^2 + (W/Q) s + W^2), W = 2 pi 1681.97 Hz.
inline BiquadCoeffs kWeightingShelf(double sampleRate) {
    constexpr double kW = 10568.157157295256, kWOverQ = 14944.184418552362, kWSquared = 111685945.70129095;
    constexpr double kVh = 1.584864701130855, kVbWOverQ = 18810.55771288719;
    const double c = kW / std::tan(kW / (2.0 * sampleRate));
    const double a0 = c * c + kWOverQ * c + kWSquared;
    return {(kVh * c * c + kVbWOverQ * c + kWSquared) / a0, 2.0 * (kWSquared - kVh * c * c) / a0,
            (kVh * c * c - kVbWOverQ * c + kWSquared) / a0, 2.0 * (kWSquared - c * c) / a0,
            (c * c - kWOverQ * c + kWSquared) / a0};
}

// RLB high-pass: H(s) = s^2 / (s^2 + (W/Q) s + W^2), W = 2 pi 38.135 Hz, numerator
// left at 1, -2, 1 as tabulated.
inline BiquadCoeffs kWeightingHighpass(double sampleRate) {
    constexpr double kW = 239.6122302906118, kWOverQ = 478.9112168957268, kWSquared = 57414.02090484118;
    const double c = kW / std::tan(kW / (2.0 * sampleRate));
    const double a0 = c * c + kWOverQ * c + kWSquared;
    return {1.0, -2.0, 1.0, 2.0 * (kWSquared - c * c) / a0, (c * c - kWOverQ * c + kWSquared) / a0};
}

class KWeightingOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit KWeightingOp_Rt(double sampleRate)
        : shelfCoeffs_(kWeightingShelf(sampleRate)), highpassCoeffs_(kWeightingHighpass(sampleRate)) {}

    void setParam(const char*, double) {}

    void reset() {
        shelf_.reset();
        highpass_.reset();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const BiquadCoeffs ks = shelfCoeffs_, kh = highpassCoeffs_;
        BiquadDF1 shelf = shelf_, highpass = highpass_;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(highpass.stepFlushed(kh, shelf.stepFlushed(ks, in[i])));
        const bool playable = shelf.playable() && highpass.playable();
        shelf_ = playable ? shelf : BiquadDF1{};
        highpass_ = playable ? highpass : BiquadDF1{};
    }

private:
    const BiquadCoeffs shelfCoeffs_, highpassCoeffs_;
    BiquadDF1 shelf_, highpass_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_kWeighting(Registry& r) { registerOp<kelm::ops::KWeightingOp_Rt>(r, "kWeighting"); }
}  // namespace tshost
