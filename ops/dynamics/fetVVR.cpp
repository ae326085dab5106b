// FET voltage-variable resistor: attenuation grows with a positive control, with
// second- and third-harmonic terms that grow as the cell attenuates.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/gain_cell.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns audio down by a per-sample control and bends the result more the further it is turned
// down. setParam converts each setting to the form the loop needs, such as a reciprocal scale and
// a linear trim, and process passes them to the shared cell loop with a lambda for this cell's
// curve. No signal memory is kept between samples.
class FetVVROp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"audio", "cv"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit FetVVROp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "cutoffScale") == 0) {
            // The lower bound of 0.5 keeps the reciprocal finite.
            inverseScale_ = 1.0 / std::clamp(value, 0.5, 30.0);
        } else if (std::strcmp(name, "curveExponent") == 0) {
            exponent_ = std::clamp(value, 1.0, 4.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trimGain_ = dsp::dbToGainExp(std::clamp(value, -24.0, 24.0));
        } else if (std::strcmp(name, "distortion2H") == 0) {
            second_ = std::clamp(value, 0.0, 0.5);
        } else if (std::strcmp(name, "distortion3H") == 0) {
            third_ = std::clamp(value, 0.0, 0.5);
        }
    }

    void process(const float* audio, const float* cv, float* out, int n) {
        dsp::runGainCell(audio, cv, out, n, inverseScale_, exponent_, trimGain_, [this](double x, double g) {
            double u = g * x;
            // Both added terms vanish at g = 1. The |u| term has the same sign for either
            // polarity, which makes the curve lopsided: with the defaults and g = 0.5, x = 1 gives
            // 0.53125 and x = -1 gives -0.48125.
            return u + second_ * (1.0 - g) * std::fabs(u) + third_ * (1.0 - g) * u * std::fabs(u);
        });
    }

private:
    [[maybe_unused]] const double sampleRate_;
    double inverseScale_ = 1.0 / 5.0;
    double exponent_ = 2.0;
    double trimGain_ = 1.0;
    double second_ = 0.1;   // second-harmonic amount
    double third_ = 0.05;   // third-harmonic amount
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fetVVR(Registry& r) { registerOp<kelm::ops::FetVVROp_Rt>(r, "fetVVR"); }
}  // namespace tshost
