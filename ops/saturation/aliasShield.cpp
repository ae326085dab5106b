// tanh saturator in first-order antiderivative form (ln cosh differenced over
// consecutive driven samples), which damps the aliases of the harmonics it
// makes, with an equal-power dry/wet blend. Parameters are stored as sent and
// read once per block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class AliasShieldOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Below this step the quotient is ill-conditioned; tanh at the midpoint is its limit.
    static constexpr double kMinStep = 1e-7;

    explicit AliasShieldOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "drive") == 0)
            driveDb_ = value;
        else if (std::strcmp(name, "amount") == 0)
            amount_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void reset() { prevDriven_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double g = dsp::dbToGain(std::clamp(std::isfinite(driveDb_) ? driveDb_ : 0.0, 0.0, 24.0));
        const double amount = std::clamp(std::isfinite(amount_) ? amount_ : 1.0, 0.0, 1.0);
        const double o = dsp::dbToGain(std::clamp(std::isfinite(outputDb_) ? outputDb_ : 0.0, -12.0, 12.0));
        const double theta = 0.5 * dsp::kPi * amount;
        const double dry = std::cos(theta) * o, wet = std::sin(theta) * o;
        double up = prevDriven_;
        double lp = sat::lnCosh(up);
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            double u = g * x;
            double l = sat::lnCosh(u);
            double v = std::fabs(u - up) < kMinStep ? std::tanh(0.5 * (up + u)) : (l - lp) / (u - up);
            out[i] = static_cast<float>(dsp::flushDenormal(x * dry + v * wet));
            up = u;
            lp = l;
        }
        prevDriven_ = dsp::flushDenormal(up);
    }

private:
    // parameters, as sent
    double driveDb_ = 0.0;
    double amount_ = 1.0;
    double outputDb_ = 0.0;
    // state
    double prevDriven_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_aliasShield(Registry& r) { registerOp<kelm::ops::AliasShieldOp_Rt>(r, "aliasShield"); }
}  // namespace tshost
