// Cathode-bias drift of a self-biased stage: the cathode RC network tracks
// the rectified signal (positive half only, or both halves at half weight),
// and the tracked level is subtracted from the signal, shifting the operating
// point with level and adding even harmonics.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class CathodeBiasShiftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CathodeBiasShiftOp_Rt(double sampleRate) : sampleRate_(sampleRate) { updateCoeff(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        // Compared byte by byte; the && chain stops at the first mismatch, so a shorter name is
        // not read past its terminator.
        if (name[0] == 'R' && name[1] == 'k' && name[2] == '\0') {
            rk_ = std::clamp(value, 100.0, 100000.0);
            updateCoeff();
        } else if (name[0] == 'C' && name[1] == 'k' && name[2] == '\0') {
            ck_ = std::clamp(value, 1e-9, 0.001);
            updateCoeff();
        } else if (std::strcmp(name, "amount") == 0) {
            amount_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "asymmetry") == 0) {
            asymmetry_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(value, 0.0, 4.0);
        }
    }

    void reset() { bias_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            // With zero input each sample would multiply the level by 1 - coeff_, so n samples of
            // decay collapse into one power. A negative n counts as 0 and leaves the level
            // unscaled.
            bias_ = dsp::flushDenormal(bias_ * std::pow(1.0 - coeff_, std::max(n, 0)));
            return;
        }
        // Positive samples weigh pos + both = (1 + asymmetry) / 2 and negative ones (1 -
        // asymmetry) / 2: an asymmetry of 0.5 gives 0.75 and 0.25.
        const double c = coeff_, pos = asymmetry_, both = (1.0 - asymmetry_) * 0.5;
        double b = bias_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double target = pos * std::max(x, 0.0) + both * std::fabs(x);
            // The level moves before it is subtracted, so a sample already contributes to its own
            // shift.
            b = dsp::flushDenormal(b + (target - b) * c);
            double y = (x - amount_ * b) * trim_;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
        // A non-finite level would feed back into every later update, so the tracker restarts from
        // 0 at the end of the block.
        bias_ = std::isfinite(b) ? b : 0.0;
    }

private:
    void updateCoeff() {
        // The defaults give tau = 2700 * 1e-5 = 0.027 s, which at 48 kHz is 1296 samples and a
        // coefficient of about 0.00077. Must run again after any change to rk_ or ck_.
        double tau = rk_ * ck_;
        coeff_ = tau > 0.0 ? 1.0 - std::exp(-1.0 / (tau * sampleRate_)) : 1.0;
    }

    const double sampleRate_;
    // parameters
    double rk_ = 2700.0;
    double ck_ = 1e-5;
    double amount_ = 0.3;
    double asymmetry_ = 1.0;
    double trim_ = 1.0;
    // coefficients and state
    double coeff_ = 1.0;
    double bias_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_cathodeBiasShift(Registry& r) {
    registerOp<kelm::ops::CathodeBiasShiftOp_Rt>(r, "cathodeBiasShift");
}
}  // namespace tshost
