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
        Channel channel = channelFor(in, cutoffMod, out);
        runLadder(ladder_, channel, n);
    }

    // This ladder as the left channel and `right` as the right, stepped
    // together; each renders what process() renders for it.
    void processPair(OtaLadderOp_Rt& right, const float* const* in, float* const* out, int n) {
        if (!out[0] || !out[1]) {
            process(in[0], in[1], out[0], n);
            right.process(in[2], in[3], out[1], n);
            return;
        }
        Channel left = channelFor(in[0], in[1], out[0]);
        Channel other = right.channelFor(in[2], in[3], out[1]);
        runLadderPair(ladder_, right.ladder_, left, other, n);
    }

private:
    // One channel's block.
    struct Channel {
        const float* in;
        const float* cutoffMod;
        float* out;
        double feedback, drive, trim;
        double sampleRateHz, cutoffHz;
        double maxG;  // the stage coefficient limit that keeps the loop stable
        double unmodulatedG;

        double input(int i) const { return inputAt(in, i); }
        bool modulated() const { return cutoffMod != nullptr; }
        double coefficient(int i) const {
            const double f = modulatedCutoff(cutoffHz, modulationAt(cutoffMod, i), 0.49 * sampleRateHz);
            return std::min(eulerStageCoefficient(f, sampleRateHz), maxG);
        }
        void write(int i, double s4) { out[i] = static_cast<float>(s4 * trim); }
    };

    Channel channelFor(const float* in, const float* cutoffMod, float* out) const {
        const double drive = std::clamp(finiteOr(drive_, kDefaultDrive), 0.5, 4.0);
        const double trim = std::clamp(finiteOr(trim_, kDefaultTrim), 0.0, 4.0);
        const double resonance = std::clamp(finiteOr(resonance_, kDefaultResonance), 0.0, 1.0);
        const double k = 4.0 * resonance;
        const double maxG = EulerTanhLadder::stableCoefficient(k, drive);
        return {in, cutoffMod, out, k, drive, trim, sampleRateHz_, limitedCutoff(), maxG, std::min(G_, maxG)};
    }

    static double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

    double limitedCutoff() const {
        return std::min(std::max(finiteOr(cutoffHz_, kDefaultCutoffHz), 20.0), 0.49 * sampleRateHz_);
    }

    void recompute() { G_ = eulerStageCoefficient(limitedCutoff(), sampleRateHz_); }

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
