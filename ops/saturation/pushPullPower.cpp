// Push-pull pair of power tubes (Koren, 6L6-like defaults): the input drives
// the two grids in opposite polarity and the output is the difference of the
// plate currents, so the curve is odd-symmetric and even harmonics cancel.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// The stage has no memory: an output sample depends only on its input sample and the current
// parameters, so there is no reset and no glide, and a parameter change takes full effect at the
// next process call.
class PushPullPowerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit PushPullPowerOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(value, 0.0, 50.0);
        } else if (std::strcmp(name, "bias") == 0) {
            bias_ = std::clamp(value, 0.0, 100.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(value, 0.0, 4.0);
        } else {
            // The plate voltage and tube constants share the rescaling below, and an unknown name
            // returns before it. The lower clamps on plateV and kg1 keep the divisor at 100 * 100
            // / 1500 = 6.7 or more, so it cannot reach zero. Doubling plateV to 700 halves the
            // scale to 10.
            if (std::strcmp(name, "plateV") == 0)
                plateV_ = std::clamp(value, 100.0, 800.0);
            else if (std::strcmp(name, "mu") == 0)
                tube_.mu = std::clamp(value, 1.0, 100.0);
            else if (std::strcmp(name, "ex") == 0)
                tube_.ex = std::clamp(value, 1.0, 2.0);
            else if (std::strcmp(name, "kg1") == 0)
                tube_.kg1 = std::clamp(value, 100.0, 5000.0);
            else if (std::strcmp(name, "kp") == 0)
                tube_.kp = std::clamp(value, 10.0, 2000.0);
            else if (std::strcmp(name, "kvb") == 0)
                tube_.kvb = std::clamp(value, 1.0, 1000.0);
            else
                return;
            // 20 at the defaults: about unity gain for a small signal.
            outputScale_ = 7000.0 / (plateV_ * tube_.kg1 / 1500.0);
        }
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double gain = outputScale_ * trim_;
        for (int i = 0; i < n; ++i) {
            double drive = dsp::inputAt(in, i) * drive_;
            // The bias is stored positive and subtracted, so both grids idle at -bias. With drive
            // 5 and bias 30, an input of 1 puts them at -25 and -35; an input of -1 swaps the two,
            // which flips the sign of ia - ib. At zero input the currents are equal and cancel, so
            // the bias adds no DC.
            double ia = sat::korenPlateCurrent(tube_, plateV_, drive - bias_);
            double ib = sat::korenPlateCurrent(tube_, plateV_, -drive - bias_);
            double y = (ia - ib) * gain;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
    }

private:
    // parameters
    double drive_ = 5.0;
    double bias_ = 30.0;
    double plateV_ = 350.0;
    sat::KorenTube<double> tube_{8.0, 1.4, 1500.0, 50.0, 12.0};
    double trim_ = 1.0;
    // Must equal the setParam formula at the default plateV and kg1, 7000 / (350 * 1500 / 1500),
    // because the constructor does not compute it.
    double outputScale_ = 20.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pushPullPower(Registry& r) { registerOp<kelm::ops::PushPullPowerOp_Rt>(r, "pushPullPower"); }
}  // namespace tshost
