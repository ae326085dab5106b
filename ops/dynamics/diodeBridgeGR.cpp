// Diode-bridge gain element: attenuation grows with a positive control; a cubic
// term on the unattenuated input and a rectified term appear while it attenuates.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/gain_cell.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Supplies the colouring law of a voltage-controlled gain stage and leaves the sample loop to
// dsp::runGainCell, which receives the buffers, the control settings and a per-sample function.
// setParam() stores values already converted to the form the loop takes, so they apply from the
// next block. The class itself keeps no signal state.
class DiodeBridgeGROp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"audio", "cv"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit DiodeBridgeGROp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "cutoffScale") == 0) {
            // Stored as a reciprocal; the lower clamp of 0.5 rules out division by zero and limits
            // the result to 2.
            inverseScale_ = 1.0 / std::clamp(value, 0.5, 30.0);
        } else if (std::strcmp(name, "curveExponent") == 0) {
            exponent_ = std::clamp(value, 1.0, 3.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trimGain_ = dsp::dbToGainExp(std::clamp(value, -24.0, 24.0));
        } else if (std::strcmp(name, "distortion") == 0) {
            distortion_ = std::clamp(value, 0.0, 0.5);
        } else if (std::strcmp(name, "asymmetry") == 0) {
            asymmetry_ = std::clamp(value, -0.3, 0.3);
        }
    }

    void process(const float* audio, const float* cv, float* out, int n) {
        dsp::runGainCell(audio, cv, out, n, inverseScale_, exponent_, trimGain_, [this](double x, double g) {
            double u = g * x;
            // Both extra terms vanish at g = 1, so the element is linear at unity gain. The cubic
            // weight g * (1 - g) peaks at g = 0.5: with x = 1 and distortion 0.1 it adds 0.025 to
            // 0.5. The rectified term has the same sign for both polarities of x, so it also adds
            // a DC shift.
            return u + distortion_ * g * (1.0 - g) * x * x * x + asymmetry_ * (1.0 - g) * std::fabs(u);
        });
    }

private:
    [[maybe_unused]] const double sampleRate_;
    double inverseScale_ = 1.0 / 8.0;
    double exponent_ = 1.8;
    double trimGain_ = 1.0;
    double distortion_ = 0.1;   // odd (cubic) term while attenuating
    double asymmetry_ = 0.0;    // even (rectified) term while attenuating
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_diodeBridgeGR(Registry& r) { registerOp<kelm::ops::DiodeBridgeGROp_Rt>(r, "diodeBridgeGR"); }
}  // namespace tshost
