// Four-stage OTA ladder low-pass at the base rate: forward-Euler stages each
// through its own tanh, resonance k = 4 r from the fourth state, and a stage
// coefficient limit that keeps the Euler loop stable at high cutoffs.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/euler_ladder.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class OtaLadderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kDefaultCutoffHz = 2000.0;
    static constexpr double kDefaultResonance = 0.3;
    static constexpr double kDefaultDrive = 1.0;
    static constexpr double kDefaultTrim = 1.0;

    explicit OtaLadderOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recompute(); }

    // Values are stored as passed; they are screened where they are used.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "cutoff") == 0) {
            cutoffHz_ = value;
            recompute();
        } else if (std::strcmp(name, "resonance") == 0) {
            resonance_ = value;
        } else if (std::strcmp(name, "drive") == 0) {
            drive_ = value;
        } else if (std::strcmp(name, "trim") == 0) {
            trim_ = value;
        }
    }

    void reset() { ladder_.reset(); }

    // An unconnected input runs the ladder on zeros, so its ringing decays.
    void process(const float* in, const float* cutoffMod, float* out, int n) {
        if (!out) return;
        const double drive = std::clamp(finiteOr(drive_, kDefaultDrive), 0.5, 4.0);
        const double trim = std::clamp(finiteOr(trim_, kDefaultTrim), 0.0, 4.0);
        const double resonance = std::clamp(finiteOr(resonance_, kDefaultResonance), 0.0, 1.0);
        const double k = 4.0 * resonance;
        const double maxG = EulerTanhLadder::stableCoefficient(k, drive);
        const double cutoff = limitedCutoff();
        EulerTanhLadder ladder = ladder_;
        for (int i = 0; i < n; ++i) {
            double G = G_;
            if (cutoffMod) {
                double f = cutoff * std::exp2(modulationAt(cutoffMod, i));
                f = f < 20.0 ? 20.0 : std::min(f, 0.49 * sampleRateHz_);
                G = 1.0 - std::exp(-kTwoPi * f / sampleRateHz_);
            }
            out[i] = static_cast<float>(ladder.step(inputAt(in, i), std::min(G, maxG), k, drive) * trim);
        }
        ladder_ = ladder.finite() ? ladder : EulerTanhLadder{};
    }

private:
    static double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

    double limitedCutoff() const {
        return std::min(std::max(finiteOr(cutoffHz_, kDefaultCutoffHz), 20.0), 0.49 * sampleRateHz_);
    }

    void recompute() { G_ = 1.0 - std::exp(-kTwoPi * limitedCutoff() / sampleRateHz_); }

    const double sampleRateHz_;
    // parameters, stored as set
    double cutoffHz_ = kDefaultCutoffHz;
    double resonance_ = kDefaultResonance;
    double drive_ = kDefaultDrive;
    double trim_ = kDefaultTrim;
    // coefficients
    double G_ = 0.0;
    // state
    EulerTanhLadder ladder_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_otaLadder(Registry& r) { registerOp<kelm::ops::OtaLadderOp_Rt>(r, "otaLadder"); }
}  // namespace tshost
