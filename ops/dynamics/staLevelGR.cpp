// Tube levelling amplifier: a peak hold drives a bias voltage (attack, and a
// release set by the release resistor) with a second memory capacitor behind
// the memory resistor; the bias voltage maps to gain reduction through the
// tube's measured nine-point curve, extended linearly (3.4 V per dB) past 40 dB.
// "gr" carries minus the reduction in dB.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class StaLevelGROp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    // The tube's curve: gain reduction (dB) against bias voltage (V).
    static const std::array<double, 9>& grDb() {
        static constexpr std::array<double, 9> v{0, 5, 10, 15, 20, 25, 30, 35, 40};
        return v;
    }
    static const std::array<double, 9>& biasV() {
        static constexpr std::array<double, 9> v{0, 2.4, 6, 11.6, 19, 30.5, 43, 59, 76};
        return v;
    }
    static constexpr double kVoltsPerDbPast40 = 3.4;
    static constexpr double kPeakDecay = 0.9995;  // per sample, whatever the rate

    // Wanted bias voltage for a reduction in dB.
    static double biasForReduction(double reductionDb) { return mapCurve(reductionDb, grDb(), biasV(), kVoltsPerDbPast40); }
    // Reduction in dB for a bias voltage; the inverse of biasForReduction.
    static double reductionForBias(double volts) {
        return mapCurve(volts, biasV(), grDb(), 0.29411764705882354);  // 1 / 3.4
    }

    explicit StaLevelGROp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { recompute(); }

    void setParam(const char* name, double value) {
        if (!name) return;
        const bool finite = std::isfinite(value);
        if (std::strcmp(name, "mode") == 0) {
            int mode = (finite && value == 0.0) ? 0 : 1;
            if (mode != mode_) {
                mode_ = mode;
                recompute();
            }
        } else if (std::strcmp(name, "thresholdDb") == 0) {
            thresholdDb_ = finite ? std::clamp(value, -60.0, 0.0) : -24.0;
        } else if (std::strcmp(name, "ratio") == 0) {
            ratio_ = finite ? std::clamp(value, 1.6, 6.0) : 3.3;
        } else if (std::strcmp(name, "r36Meg") == 0) {
            r36_ = finite ? std::clamp(value, 1.5, 7.5) : 4.7;
            recompute();
        } else if (std::strcmp(name, "r37Meg") == 0) {
            r37_ = finite ? std::clamp(value, 1.5, 20.0) : 10.0;
            recompute();
        } else if (std::strcmp(name, "trim") == 0) {
            trimTarget_ = finite ? dsp::dbToGain(std::clamp(value, -24.0, 24.0)) : 1.0;
        }
    }

    void reset() {
        bias_ = memory_ = hold_ = 0.0;
        trim_ = trimTarget_;
        recompute();
    }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out && !gr) return;
        if (!in) {
            if (out) std::fill_n(out, std::max(n, 0), 0.0f);
            if (gr) std::fill_n(gr, std::max(n, 0), 0.0f);
            return;
        }
        const double thresholdLinear = dsp::dbToGain(thresholdDb_);
        const double wantFraction = 1.0 - 1.0 / ratio_;
        double v1 = bias_, v2 = memory_, h = hold_, t = trim_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const double a = std::fabs(x);
            h = dsp::flushDenormal(h < a ? a : kPeakDecay * h);

            double wanted = 0.0;
            if (h > thresholdLinear) {
                double overDb = dsp::amplitudeDb(h / thresholdLinear);
                if (overDb > 0.0) wanted = biasForReduction(overDb * wantFraction);
            }
            v1 = wanted + (v1 - wanted) * (wanted > v1 ? attackPole_ : releasePole_);
            if (mode_ == 1) {
                double d = v1 - v2;
                v1 -= memoryCharge_ * d;
                v2 += memoryLeak_ * d;
            } else {
                v2 = v1;
            }
            v1 = dsp::flushDenormal(v1);
            v2 = dsp::flushDenormal(v2);

            const double reductionDb = reductionForBias(v1);
            t += (trimTarget_ - t) * trimCoeff_;
            if (std::fabs(t - trimTarget_) < 1e-30) t = trimTarget_;

            if (out) out[i] = static_cast<float>(x * t * dsp::dbToGainExp(-reductionDb));
            if (gr) gr[i] = static_cast<float>(-reductionDb);
        }
        const bool finite = std::isfinite(v1) && std::isfinite(v2) && std::isfinite(h);
        bias_ = finite ? v1 : 0.0;
        memory_ = finite ? v2 : 0.0;
        hold_ = finite ? h : 0.0;
        trim_ = t;
    }

private:
    // Piecewise-linear map from curve `from` to curve `to`; 0 at or below 0,
    // a straight extension of `slopePast` past the last point.
    static double mapCurve(double v, const std::array<double, 9>& from, const std::array<double, 9>& to,
                           double slopePast) {
        if (!(v > 0.0)) return 0.0;
        if (v >= from.back()) return to.back() + slopePast * (v - from.back());
        std::size_t i = 1;
        while (from[i] < v) ++i;
        return to[i - 1] + (v - from[i - 1]) * (to[i] - to[i - 1]) / (from[i] - from[i - 1]);
    }

    void recompute() {
        const double attackSeconds = mode_ == 1 ? 0.028 : 0.084;
        const double releaseSeconds = (mode_ == 1 ? 0.5 : 1.5) * r36_;
        attackPole_ = std::exp(-1.0 / std::max(sampleRate_ * attackSeconds, 1e-6));
        releasePole_ = std::exp(-1.0 / std::max(sampleRate_ * releaseSeconds, 1e-6));
        memoryCharge_ = 1.0 / (sampleRate_ * 0.5 * r37_);
        memoryLeak_ = 1.0 / (sampleRate_ * r37_);
    }

    const double sampleRate_;
    const double trimCoeff_ = dsp::onePoleCoeff(0.01, sampleRate_);
    // parameters
    int mode_ = 1;
    double thresholdDb_ = -24.0;
    double ratio_ = 3.3;
    double r36_ = 4.7;
    double r37_ = 10.0;
    double trimTarget_ = 1.0;
    // coefficients
    double attackPole_ = 0.0, releasePole_ = 0.0, memoryCharge_ = 0.0, memoryLeak_ = 0.0;
    // state: bias voltage V1, memory voltage V2, peak hold, smoothed trim
    double bias_ = 0.0, memory_ = 0.0, hold_ = 0.0, trim_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_staLevelGR(Registry& r) { registerOp<kelm::ops::StaLevelGROp_Rt>(r, "staLevelGR"); }
}  // namespace tshost
