// Hard clipper with optional first-order antiderivative anti-aliasing (the
// clipper's antiderivative differenced over consecutive samples, taken at the
// current threshold) and a gain-reduction output (linear gain minus one).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Scales each input sample by a gliding drive, clips it to plus or minus a gliding threshold and
// applies a gliding trim, with a second output that tells how far the clipper cut. setParam moves
// targets, process picks one of four loop variants per block, and run does the work. With adaa on,
// the last driven sample and its antiderivative link one block to the next, so blocks must arrive
// in order.
class HardClipOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"adaa", {0, 1}}}};

    // Below this step the antiderivative quotient is ill-conditioned; the mean
    // of the two clipped samples is its limit.
    static constexpr double kMinStep = 1e-6;

    explicit HardClipOp_Rt(double sampleRate) : coeff_(dsp::onePoleCoeff(0.02, sampleRate)) {}

    void setParam(const char* name, double value) {
        const bool finite = std::isfinite(value);
        // A non-finite value selects unity for the three gains. The floors keep drive and
        // threshold above zero; trim arrives in dB and is stored as a linear gain, so 0 dB becomes
        // 1.
        if (std::strcmp(name, "drive") == 0)
            drive_.target = finite ? std::max(value, 0.01) : 1.0;
        else if (std::strcmp(name, "threshold") == 0)
            threshold_.target = finite ? std::clamp(value, 1e-6, 1.0) : 1.0;
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = finite ? dsp::dbToGain(value) : 1.0;
        else if (std::strcmp(name, "adaa") == 0)
            adaa_ = value != 0.0;  // NaN counts as on
    }

    void reset() {
        drive_.snap();
        threshold_.snap();
        trim_.snap();
        // Zeroed as a pair: the next quotient starts from a silent sample whose antiderivative is
        // taken as 0.
        prevDriven_ = 0.0;
        prevAntiderivative_ = 0.0;
    }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out) return;
        // With no input both outputs are silent, and neither the glides nor the antiderivative
        // history advance.
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            if (gr) std::fill_n(gr, std::max(n, 0), 0.0f);
            return;
        }
        const bool settled = drive_.settled() && threshold_.settled() && trim_.settled();
        if (adaa_)
            settled ? run<true, false>(in, out, gr, n) : run<true, true>(in, out, gr, n);
        else
            settled ? run<false, false>(in, out, gr, n) : run<false, true>(in, out, gr, n);
    }

private:
    // Smooth: false when every control sits on its target, so the per-sample
    // smoothing (which would add exactly nothing) is skipped.
    template <bool Adaa, bool Smooth>
    void run(const float* in, float* out, float* gr, int n) {
        double vp = prevDriven_, fp = prevAntiderivative_;
        auto driveS = drive_, thresholdS = threshold_, trimS = trim_;
        for (int i = 0; i < n; ++i) {
            double drive = Smooth ? driveS.step(coeff_) : driveS.value;
            double t = Smooth ? thresholdS.step(coeff_) : thresholdS.value;
            double trim = Smooth ? trimS.step(coeff_) : trimS.value;
            double v = in[i] * drive;
            double y;
            if constexpr (Adaa) {
                // The quotient is the clipper's mean over the step between samples: at a steady
                // threshold of 1, going from 0 to 2 gives (0.5 + 1) / 2 = 0.75, where the plain
                // clip gives 1.
                double f = sat::hardClipAntiderivative(v, t);
                if (std::fabs(v - vp) < kMinStep)
                    y = 0.5 * (std::clamp(v, -t, t) + std::clamp(vp, -t, t)) * trim;
                else
                    y = (f - fp) / (v - vp) * trim;
                vp = v;
                fp = f;
            } else {
                // Clips without a branch: at t = 1, v = 2 gives (3 - 1) / 2 = 1 and v = 0.5 gives
                // (1.5 - 0.5) / 2 = 0.5.
                y = (std::fabs(t + v) - std::fabs(v - t)) * 0.5 * trim;
            }
            out[i] = static_cast<float>(y);
            // Measured before trim: t = 1 and v = 2 give -0.5. The comparison comes first, so v =
            // 0 never reaches the division.
            if (gr) gr[i] = static_cast<float>(t >= std::fabs(v) ? 0.0 : t / std::fabs(v) - 1.0);
        }
        // Without smoothing the copies have not changed, so there is nothing to write back.
        if constexpr (Smooth) {
            driveS.settle();
            thresholdS.settle();
            trimS.settle();
            drive_ = driveS;
            threshold_ = thresholdS;
            trim_ = trimS;
        }
        if constexpr (Adaa) {
            prevDriven_ = vp;
            prevAntiderivative_ = fp;
        }
    }

    const double coeff_;
    // parameters
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> threshold_{1.0};
    sat::Smoothed<double> trim_{1.0};
    bool adaa_ = false;
    // state
    double prevDriven_ = 0.0;
    double prevAntiderivative_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_hardClip(Registry& r) { registerOp<kelm::ops::HardClipOp_Rt>(r, "hardClip"); }
}  // namespace tshost
