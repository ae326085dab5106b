// Exponential (dB-linear) VCA: the control is a gain in dB; a bias term adds
// even-order asymmetry, positive half-waves louder by (1 + bias)/(1 - bias).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Multiplies each audio sample by a gain converted from the dB control, then applies the bias and
// the output trim. No signal state passes between samples, so control changes act at once and
// unsmoothed, and there is nothing to reset.
class BlackmerVcaOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"audio", "cv"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit BlackmerVcaOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bias") == 0) {
            // The limit keeps 1 - |bias| at 0.5 or more, so neither half-wave vanishes or changes
            // sign.
            bias_ = std::clamp(value, -0.5, 0.5);
        } else if (std::strcmp(name, "trim") == 0) {
            trimGain_ = dsp::dbToGainExp(std::clamp(value, -24.0, 24.0));
        }
    }

    void process(const float* audio, const float* cv, float* out, int n) {
        if (!out) return;
        if (!audio) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) {
            double c = cv ? cv[i] : 0.0;
            // An unconnected control means 0 dB; a non-finite one also falls back to unity gain.
            double g = std::isfinite(c) ? dsp::dbToGainExp(c) : 1.0;
            double y = audio[i] * g;
            // With bias 0.5, y = 1 becomes 1.5 and y = -1 becomes -0.5.
            out[i] = static_cast<float>(trimGain_ * (y + bias_ * std::fabs(y)));
        }
    }

private:
    [[maybe_unused]] const double sampleRate_;
    double bias_ = 0.0;
    double trimGain_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_blackmerVCA(Registry& r) { registerOp<kelm::ops::BlackmerVcaOp_Rt>(r, "blackmerVCA"); }
}  // namespace tshost
