// Optical gain cell: the control charges a fast light state (attack/fast
// release) that in turn charges a slow memory state; the gain 1 / (1 + k m^2)
// follows the larger of the two, so long loud passages leave a slow recovery.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class OptoCellOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"cv"};
    static constexpr tshost::PortNames<1> kOutputs{"gain"};

    explicit OptoCellOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "attackMs") == 0) {
            attackMs_ = std::clamp(value, 0.1, 100.0);
        } else if (std::strcmp(name, "releaseMsFast") == 0) {
            fastReleaseMs_ = std::clamp(value, 5.0, 500.0);
        } else if (std::strcmp(name, "releaseSecSlow") == 0) {
            slowSeconds_ = std::clamp(value, 0.5, 15.0);
        } else if (std::strcmp(name, "responsivity") == 0) {
            responsivity_ = std::clamp(value, 0.05, 4.0);
        } else {
            return;
        }
        recompute();
    }

    void reset() { fast_ = slow_ = 0.0; }

    void process(const float* cv, float* gain, int n) {
        if (!gain) return;
        double a = fast_, b = slow_;
        for (int i = 0; i < n; ++i) {
            double c = cv ? static_cast<double>(cv[i]) : 0.0;
            c = c > 0.0 ? c : 0.0;  // NaN counts as 0
            a = dsp::flushDenormal(a + (c - a) * (c > a ? attackCoeff_ : fastCoeff_));
            b = dsp::flushDenormal(b + (a - b) * slowCoeff_);
            double m = std::max(a, b);
            gain[i] = static_cast<float>(1.0 / (1.0 + responsivity_ * m * m));
        }
        // An infinite control leaves an infinite or NaN light state; start over.
        fast_ = std::isfinite(a) ? a : 0.0;
        slow_ = std::isfinite(b) ? b : 0.0;
    }

private:
    void recompute() {
        attackCoeff_ = dsp::onePoleCoeff(attackMs_ * 0.001, sampleRate_);
        fastCoeff_ = dsp::onePoleCoeff(fastReleaseMs_ * 0.001, sampleRate_);
        slowCoeff_ = dsp::onePoleCoeff(slowSeconds_, sampleRate_);
    }

    const double sampleRate_;
    // parameters
    double attackMs_ = 10.0;
    double fastReleaseMs_ = 60.0;
    double slowSeconds_ = 5.0;
    double responsivity_ = 1.0;
    // coefficients
    double attackCoeff_ = 0.0, fastCoeff_ = 0.0, slowCoeff_ = 0.0;
    // state: fast light state and slow memory
    double fast_ = 0.0, slow_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_optoCell(Registry& r) { registerOp<kelm::ops::OptoCellOp_Rt>(r, "optoCell"); }
}  // namespace tshost
