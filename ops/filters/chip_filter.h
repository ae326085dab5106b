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
    // What the chip's controls make of its input and its loop.
    struct Gains {
        double inputScale;
        double feedback;
        double outputGain;
    };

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

    void process(const float* in, const float* cutoffMod, float* out, int n, const Gains& gains) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        Channel channel = channelFor(in, cutoffMod, out, gains);
        dsp::runLadder(ladder_, channel, n);
    }

    // This chip as the left channel and `right` as the right, stepped together;
    // each renders what process() renders for it.
    void processPair(FourPoleChipFilter& right, const float* const* in, float* const* out, int n,
                     const Gains& leftGains, const Gains& rightGains) {
        if (!in[0] || !in[2] || !out[0] || !out[1]) {
            process(in[0], in[1], out[0], n, leftGains);
            right.process(in[2], in[3], out[1], n, rightGains);
            return;
        }
        Channel left = channelFor(in[0], in[1], out[0], leftGains);
        Channel other = right.channelFor(in[2], in[3], out[1], rightGains);
        dsp::runLadderPair(ladder_, right.ladder_, left, other, n);
    }

private:
    // One channel's block.
    struct Channel {
        const float* in;
        const float* cutoffMod;
        float* out;
        double inputScale, outputGain;
        double feedback, drive;
        double sampleRateHz, cutoffHz, maxHz;
        double stableG;    // the stage coefficient where the loop gives way at fs/2
        double unmodulatedG;

        double input(int i) const { return inputScale * in[i]; }
        bool modulated() const { return cutoffMod != nullptr; }
        double coefficient(int i) const {
            const double f = dsp::modulatedCutoff(cutoffHz, dsp::modulationAt(cutoffMod, i), maxHz);
            return stageCoefficient(dsp::eulerStageCoefficient(f, sampleRateHz));
        }
        void write(int i, double s4) { out[i] = static_cast<float>(s4 * outputGain); }

        // Where the loop would hold a tone at fs/2, the stage coefficient
        // gives way, not the feedback: G d is set 2% under the line where the
        // loop gain there reaches 1. That keeps the level (output gain /
        // (1 + k)), the resonance and the self-oscillation below fs/2, where a
        // lower k would raise the level and stop the self-oscillation; and G d
        // is already high there, so the audible band barely moves. Every
        // other setting keeps its coefficient exactly. Any G under stableG is
        // stable at fs/2 with room to spare, so only one above it needs the test.
        double stageCoefficient(double G) const {
            return G < stableG || !dsp::EulerTanhLadder::unstableAtNyquist(G, feedback, drive) ? G : stableG;
        }
    };

    Channel channelFor(const float* in, const float* cutoffMod, float* out, const Gains& gains) const {
        Channel c{in, cutoffMod, out, gains.inputScale, gains.outputGain, gains.feedback, drive_, sampleRateHz_,
                  cutoffHz_, sampleRateHz_ / 2.0 - 100.0, 0.0, 0.0};
        c.stableG = drive_ > 0.0 ? dsp::EulerTanhLadder::stableCoefficient(gains.feedback, drive_) : 0.0;
        // Unmodulated, the stored cutoff is used as it is, even above fs/2 - 100.
        c.unmodulatedG = c.stageCoefficient(dsp::eulerStageCoefficient(cutoffHz_, sampleRateHz_));
        return c;
    }

    const double sampleRateHz_;
    // parameters, stored clamped
    double cutoffHz_ = 1000.0;
    double resonance_ = 0.5;
    double drive_ = 1.0;
    // state
    dsp::EulerTanhLadder ladder_;
};

}  // namespace kelm::ops
