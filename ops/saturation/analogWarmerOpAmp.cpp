// Op-amp warming stage: a trapezoidal state-variable filter whose high-pass
// node saturates as y/(1 + |y|), solved in closed form per sample (the
// implicit equation y + c y/(1 + |y|) = P is a quadratic on each side of 0),
// after a 30 Hz input high-pass; out = low-pass plus a share of the saturated
// band-pass, mixed linearly with the dry input. Every control glides, and an
// energy guard keeps the integrators from ringing on or running away.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// In continuous time the filter's energy V = s1²/2 + G(s2), G(x) = |x| − ln(1 + |x|)
// (G' is the node's curve), only falls once the input is silent: the damping
// alone acts on it. Each trapezoidal step also adds e = ΔG − Δs2·sat(lp) of its
// own, the midpoint rule's error on the integral of the curve. Where the filter
// behaves it nets out; near 0.45·fs, or at strong resonance and drive, it feeds
// an oscillation that rings on or grows without bound. The guard sums e over
// 32-sample chunks, forgiving ten times the energy the input moves (so driven
// playing is left alone); once the sum passes 30 it shrinks both integrators by
// the excess, so a tail loses at least what the damping takes and dies away.
// Rails hold the integrators, while the input plays, within what a full-scale
// input drives the continuous filter to, with margin.
class IntegratorEnergyGuard {
public:
    static constexpr int kChunk = 32;

    // One sample: the band-pass and low-pass outputs, g and the driven input.
    void track(double g, double bp, double lp, double drivenInput) {
        double s2Step = 2.0 * g * bp;
        double slope = curve(lp);
        chordSum_ += s2Step * slope;
        inputMoves_ += std::fabs(s2Step * (slope - curve(lp - drivenInput)));
    }

    // Counts a sample; true at the end of a chunk, when settle() is due.
    bool chunkDone() { return ++phase_ == kChunk; }

    // Past the allowance, both integrators shrink by the excess. V(λs) ≤ λ·V(s)
    // for λ ≤ 1 (G is convex with G(0) = 0), so this takes out at least enough.
    void settle(double& s1, double& s2) {
        phase_ = 0;
        double g2 = energyOfLowpass(s2);
        excess_ = std::max(0.0, excess_ + g2 - g2AtChunk_ - chordSum_ - kInputShare * inputMoves_);
        chordSum_ = inputMoves_ = 0.0;
        if (excess_ > kAllowance) {
            double energy = 0.5 * s1 * s1 + g2;
            double scale = std::max(0.0, 1.0 - (excess_ - kAllowance) / energy);
            s1 *= scale;
            s2 *= scale;
            g2 = energyOfLowpass(s2);
            excess_ = kAllowance;
        }
        g2AtChunk_ = g2;
    }

    // The rails: |s2| within 64 times the drive gain (at least 64) and s1 within
    // the band-pass swing of that energy, more than a full-scale input drives the
    // continuous filter to. What they take out is not the steps' doing.
    void keepWithinRails(double& s1, double& s2, double driveGain) {
        double rail = kRailPerDrive * std::max(1.0, driveGain);
        if (s1 * s1 <= 2.0 * rail && std::fabs(s2) <= rail) [[likely]]
            return;
        double scale = std::min({1.0, std::sqrt(2.0 * rail) / std::fabs(s1), rail / std::fabs(s2)});
        g2AtChunk_ -= energyOfLowpass(s2);
        s1 *= scale;
        s2 *= scale;
        g2AtChunk_ += energyOfLowpass(s2);
    }

    void reset() { *this = IntegratorEnergyGuard{}; }

private:
    static constexpr double kAllowance = 30.0;
    static constexpr double kInputShare = 10.0;
    static constexpr double kRailPerDrive = 64.0;

    static double curve(double x) { return x / (1.0 + std::fabs(x)); }
    static double energyOfLowpass(double s2) { return std::fabs(s2) - std::log1p(std::fabs(s2)); }

    int phase_ = 0;
    double chordSum_ = 0.0, inputMoves_ = 0.0;  // this chunk's sums
    double g2AtChunk_ = 0.0;                     // G(s2) where the chunk began
    double excess_ = 0.0;                        // energy the steps added on their own
};

class AnalogWarmerOpAmpOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AnalogWarmerOpAmpOp_Rt(double sampleRate)
        : fs_(sampleRate > 0.0 ? sampleRate : dsp::kFallbackSampleRate),
          c80_(dsp::onePoleCoeff(0.08, fs_)),
          c30_(dsp::onePoleCoeff(0.03, fs_)),
          c20_(dsp::onePoleCoeff(0.02, fs_)),
          inputCoeff_(dsp::tptGain(30.0, fs_) / (1.0 + dsp::tptGain(30.0, fs_))) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_.target = dsp::dbToGain(std::clamp(value, -24.0, 36.0));
        else if (std::strcmp(name, "cutoff") == 0)
            cutoffHz_.target = std::clamp(value, 20.0, 0.45 * fs_);
        else if (std::strcmp(name, "resonance") == 0)
            resonance_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "bpMix") == 0)
            bpMix_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "output") == 0)
            output_.target = dsp::dbToGain(std::clamp(value, -24.0, 24.0));
    }

    void reset() {
        s1_ = s2_ = inputState_ = 0.0;
        guard_.reset();
        for (auto* s : {&drive_, &cutoffHz_, &resonance_, &bpMix_, &mix_, &output_}) s->snap();
        gCutoffHz_ = kNoCutoff;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) {
            double fc = cutoffHz_.step(c30_);
            if (!(std::fabs(fc - gCutoffHz_) <= 0.5)) {
                g_ = dsp::tptGain(std::clamp(fc, 20.0, 0.45 * fs_), fs_);
                gCutoffHz_ = fc;
            }
            double outGain = output_.step(c20_);
            double bpMix = bpMix_.step(c30_);
            double mix = mix_.step(c30_);
            double drive = drive_.step(c80_);
            double resonance = resonance_.step(c30_);
            double x = in[i];
            double nIn = inputCoeff_ * x + (1.0 - inputCoeff_) * inputState_;
            double u = x - nIn;
            inputState_ = 2.0 * nIn - inputState_;
            double driven = u * drive;
            double k = 1.0 - 0.99 * resonance;
            double p = driven - s2_ - (k + g_) * s1_;
            double c = g_ * (k + g_);
            double y = sat::softClipNodeSolve(p, c);
            double hp = y / (1.0 + std::fabs(y));
            double bp = g_ * hp + s1_;
            double lp = g_ * bp + s2_;
            guard_.track(g_, bp, lp, driven);
            s1_ = dsp::flushDenormal(bp + g_ * hp);
            s2_ = dsp::flushDenormal(lp + g_ * bp);
            inputState_ = dsp::flushDenormal(inputState_);
            guard_.keepWithinRails(s1_, s2_, drive);
            if (guard_.chunkDone()) guard_.settle(s1_, s2_);
            double out1 = ((1.0 - mix) * x + (bp / (1.0 + std::fabs(bp)) * bpMix + lp) * mix) * outGain;
            out[i] = std::isfinite(out1) ? static_cast<float>(dsp::flushDenormal(out1)) : 0.0f;
        }
        if (!std::isfinite(s1_) || !std::isfinite(s2_) || !std::isfinite(inputState_)) {
            s1_ = s2_ = inputState_ = 0.0;
            guard_.reset();
        }
    }

private:
    static constexpr double kNoCutoff = std::numeric_limits<double>::quiet_NaN();

    const double fs_;
    const double c80_, c30_, c20_;  // drive; cutoff, resonance, bpMix, mix; output
    const double inputCoeff_;       // 30 Hz trapezoidal one-pole, t / (1 + t)
    sat::Smoothed<double> drive_{1.0};
    sat::Smoothed<double> cutoffHz_{4000.0};
    sat::Smoothed<double> resonance_{0.3};
    sat::Smoothed<double> bpMix_{0.3};
    sat::Smoothed<double> mix_{1.0};
    sat::Smoothed<double> output_{1.0};
    double g_ = 0.0;
    double gCutoffHz_ = kNoCutoff;  // the cutoff g_ belongs to
    double s1_ = 0.0, s2_ = 0.0, inputState_ = 0.0;
    IntegratorEnergyGuard guard_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_analogWarmerOpAmp(Registry& r) {
    registerOp<kelm::ops::AnalogWarmerOpAmpOp_Rt>(r, "analogWarmerOpAmp");
}
}  // namespace tshost
