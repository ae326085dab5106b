#pragma once
// The four-pole voltage-controlled low-pass chips: the forward-Euler tanh
// ladder at the base rate with a per-sample "cutoffMod" in octaves. A chip is
// described by its input scale and its feedback and output gains.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/euler_ladder.h"

namespace kelm::ops {

class FourPoleChipFilter {
public:
    explicit FourPoleChipFilter(double sampleRate) : sampleRateHz_(sampleRate) {}

    // The parameters the chips share; false for a name that is not one of them.
    bool setCommonParam(const char* name, double value) {
        if (std::strcmp(name, "cutoff") == 0)
            dsp::setIfFinite(cutoffHz_, value, 20.0, 20000.0);
        else if (std::strcmp(name, "resonance") == 0)
            dsp::setIfFinite(resonance_, value, 0.0, 1.0);
        else if (std::strcmp(name, "drive") == 0)
            dsp::setIfFinite(drive_, value, 0.0, 4.0);
        else
            return false;
        return true;
    }

    double resonance() const { return resonance_; }
    void reset() { ladder_.reset(); }

    void process(const float* in, const float* cutoffMod, float* out, int n, double inputScale, double feedback,
                 double outputGain) {
        using namespace kelm::dsp;
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double drive = drive_, cutoff = cutoffHz_, maxHz = sampleRateHz_ / 2.0 - 100.0;
        // Where the loop would hold a tone at fs/2, the stage coefficient
        // gives way, not the feedback: G d is set 2% under the line where the
        // loop gain there reaches 1. That keeps the level (output gain /
        // (1 + k)), the resonance and the self-oscillation below fs/2, where a
        // lower k would raise the level and stop the self-oscillation; and G d
        // is already high there, so the audible band barely moves. Every
        // other setting keeps its coefficient exactly.
        const double stableG = drive > 0.0 ? EulerTanhLadder::stableCoefficient(feedback, drive) : 0.0;
        // Any G under stableG is stable at fs/2 with room to spare, so only
        // one above it needs the test.
        auto stageCoefficient = [&](double G) {
            return G < stableG || !EulerTanhLadder::unstableAtNyquist(G, feedback, drive) ? G : stableG;
        };
        // Unmodulated, the stored cutoff is used as it is, even above fs/2 - 100.
        const double G = stageCoefficient(1.0 - std::exp(-kTwoPi * cutoff / sampleRateHz_));
        EulerTanhLadder ladder = ladder_;
        for (int i = 0; i < n; ++i) {
            double g = G;
            if (cutoffMod) {
                double f = cutoff * std::exp2(modulationAt(cutoffMod, i));
                f = f < 20.0 ? 20.0 : std::min(f, maxHz);
                g = stageCoefficient(1.0 - std::exp(-kTwoPi * f / sampleRateHz_));
            }
            out[i] = static_cast<float>(ladder.step(inputScale * in[i], g, feedback, drive) * outputGain);
        }
        ladder_ = ladder.finite() ? ladder : EulerTanhLadder{};
    }

private:
    const double sampleRateHz_;
    // parameters, stored clamped
    double cutoffHz_ = 1000.0;
    double resonance_ = 0.5;
    double drive_ = 1.0;
    // state
    dsp::EulerTanhLadder ladder_;
};

}  // namespace kelm::ops
