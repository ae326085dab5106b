#pragma once
// Four-stage muff-style fuzz, both channels always computed: an input stage,
// the sustain pot into a gain stage, two diode clipping stages (antiparallel
// diodes across 470 k, each solved by Newton's method from the previous
// output within a bracket of its root, with a 15 ms bias tracker removing
// their offset), the passive tone stack (bilinear transform of its analog
// second-order transfer function, no prewarping) and an output stage with a
// 20 kHz pole.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/circuit_solver.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class BigMuffFuzzOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit BigMuffFuzzOp_Rt(double sampleRate)
        : fs_(sampleRate),
          stageCoeff_(1.0 - std::exp(-4526.935264825713 / sampleRate)),
          outputCoeff_(1.0 - std::exp(-dsp::kTwoPi * 20000.0 / sampleRate)),
          trackCoeff_(1.0 / (0.015 * sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "sustain") == 0)
            sustain_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "tone") == 0)
            tone_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "volume") == 0)
            volume_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "inputGain") == 0)
            inputGainDb_ = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "outputGain") == 0)
            outputGainDb_ = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "mix") == 0)
            mix_ = std::clamp(value, 0.0, 1.0);
    }

    void reset() {
        channels_ = {};
        toneCache_ = -1.0;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (tone_ != toneCache_) {
            toneStack_ = designToneStack(tone_, fs_);
            toneCache_ = tone_;
        }
        const double wetGain = volume_ / 14.0 * dsp::dbToGain(outputGainDb_);
        const auto mix = dsp::equalPowerMix(mix_);
        const Stage stage = sustainStage();
        for (int i = 0; i < n; ++i) {
            double xl = dsp::inputAt(inL, i), xr = dsp::inputAt(inR, i);
            double yl = processChannel(channels_[0], stage, xl);
            double yr = processChannel(channels_[1], stage, xr);
            if (outL) outL[i] = static_cast<float>(dsp::flushDenormal(xl * mix.dry + yl * wetGain * mix.wet));
            if (outR) outR[i] = static_cast<float>(dsp::flushDenormal(xr * mix.dry + yr * wetGain * mix.wet));
        }
        for (auto& ch : channels_) ch.flush();
    }

    static constexpr double kStopStepVolts = 1e-6;
    static constexpr int kMaxIterations = 32;

    // A clipping stage's output y for the drive x and the bias b: the root of
    // F(y) = y - x + 2 Is R sinh((y - b)/Vt), the drive through 470 k
    // balancing the diodes' current, held to +-2 V. Newton's method kept by
    // sat::solveBracketed within a bracket of the root, stopping after a step
    // below 1 uV. The bracket runs from b, where F = b - x, to the nearest of
    // x, b + Vt ln(1 + 2|x - b| / (2 Is R)) and b + 40 Vt on x's side: F >= 0
    // at the first two (the second lies beyond b + Vt asinh((x - b) / (2 Is
    // R)), where the diodes alone would carry the drive), and the third keeps
    // the diodes' exponent within 40 (a drive past about 3e14 V, whose root
    // lies further, ends there). F is convex on x's side of b, so a step from
    // beyond the root stays within the bracket. The solve starts from `start`
    // (the stage's previous output) when it lies in the bracket, else from
    // the bracket's end away from b.
    static sat::RootResult solveClippingStage(double x, double bias, double start) {
        constexpr double kVt = 0.02585, kTwoIsR = 0.0023688, kSlope = 0.09163636363636363;  // 2 Is R / Vt
        const double drive = x - bias, reach = std::fabs(drive);
        const double span = std::min({reach, kVt * std::log1p(2.0 * reach / kTwoIsR), 40.0 * kVt});
        const double lo = drive < 0.0 ? bias - span : bias, hi = drive < 0.0 ? bias : bias + span;
        const double guess = start >= lo && start <= hi ? start : (drive < 0.0 ? lo : hi);
        const auto residual = [&](double y) {
            const double grow = std::exp((y - bias) / kVt), shrink = 1.0 / grow;
            return sat::ValueSlope{y - x + 0.5 * kTwoIsR * (grow - shrink), 1.0 + 0.5 * kSlope * (grow + shrink)};
        };
        sat::RootResult r = sat::solveBracketed(residual, lo, hi, guess, kStopStepVolts, kMaxIterations);
        r.x = std::clamp(r.x, -2.0, 2.0);
        return r;
    }

    // Newton iterations per clipping solve, and the solves that met the stop test.
    const sat::SolverStats& iterationStats() const { return iterationStats_; }
    uint64_t convergedSolves() const { return convergedSolves_; }

private:
    struct Channel {
        double input = 0, sustain = 0, clip1 = 0, bias1 = 0, gain2 = 0, clip2 = 0, bias2 = 0, s1 = 0, s2 = 0,
               output = 0;
        // States below 1e-30 become 0; a non-finite state clears the channel.
        void flush() {
            double* v[] = {&input, &sustain, &clip1, &bias1, &gain2, &clip2, &bias2, &s1, &s2, &output};
            bool finite = true;
            for (double* p : v) finite = finite && std::isfinite(*p);
            if (!finite) *this = Channel{};
            for (double* p : v) *p = dsp::flushDenormal(*p);
        }
    };
    struct Stage {
        double inputGain, divider, gain;
    };

    // The sustain pot (lower leg parallel with 8.2 k) feeding a -470 k gain stage, held to +-15.
    Stage sustainStage() const {
        double s = sustain_;
        double lower = 100000.0 * s * 8200.0 / (100000.0 * s + 8200.0 + 1e-9);
        double upper = 100000.0 * (1.0 - s);
        double divider = lower / (upper + lower + 1e-9);
        double gain = std::clamp(-470000.0 / (100000.0 * s * upper / (upper + 100000.0 * s + 1e-9) + 8200.0), -15.0, 15.0);
        return {dsp::dbToGain(inputGainDb_), divider, gain};
    }

    // Tone stack H(s) = (A2 s^2 + A1 s + A0) / (B2 s^2 + B1 s + B0) of the pot
    // position t, mapped with K = 2 fs.
    static dsp::BiquadCoeffs designToneStack(double t, double fs) {
        double ra = 100000.0 * t, rb = 100000.0 * (1.0 - t), sum = ra + rb;
        double a2 = 2.34e-8 * ra, a1 = 0.00039 * (sum + 15000.0), a0 = rb + 39000.0;
        double b2 = 4e-9 * sum * 15000.0 * 1e-8 * 39000.0;
        double b1 = (585000000.0 / sum * 1.4e-8 + 0.00045) * sum;
        double b0 = sum + 54000.0;
        double k = 2.0 * fs, k2 = k * k;
        return dsp::normalised(a2 * k2 + a1 * k + a0, 2.0 * a0 - 2.0 * a2 * k2, a2 * k2 - a1 * k + a0,
                               b2 * k2 + b1 * k + b0, 2.0 * b0 - 2.0 * b2 * k2, b2 * k2 - b1 * k + b0);
    }

    double clip(double x, double bias, double start) {
        const sat::RootResult r = solveClippingStage(x, bias, start);
        iterationStats_.add(r.iterations);
        convergedSolves_ += r.converged ? 1 : 0;
        return r.x;
    }

    double processChannel(Channel& ch, const Stage& st, double x) {
        const double c1 = stageCoeff_;
        ch.input += (st.inputGain * x * -4.7 - ch.input) * c1;
        ch.sustain += (ch.input * st.divider * st.gain - ch.sustain) * c1;
        ch.clip1 = clip(ch.sustain, ch.bias1, ch.clip1);
        ch.bias1 += (ch.clip1 - ch.bias1) * trackCoeff_;
        ch.gain2 += ((ch.clip1 - ch.bias1) * -20.25862068965517 - ch.gain2) * c1;
        ch.clip2 = clip(ch.gain2, ch.bias2, ch.clip2);
        ch.bias2 += (ch.clip2 - ch.bias2) * trackCoeff_;
        double u = ch.clip2 - ch.bias2;
        const auto& k = toneStack_;
        double v = k.b0 * u + ch.s1;
        ch.s1 = k.b1 * u - k.a1 * v + ch.s2;
        ch.s2 = k.b2 * u - k.a2 * v;
        ch.output += (v * -118.18181818181819 - ch.output) * outputCoeff_;
        return ch.output;
    }

    const double fs_;
    const double stageCoeff_;   // 470 k with 470 pF, the gain stages' one-pole
    const double outputCoeff_;  // 20 kHz
    const double trackCoeff_;   // bias trackers, 15 ms
    double sustain_ = 0.6, tone_ = 0.5, volume_ = 0.5, inputGainDb_ = 0.0, outputGainDb_ = 0.0, mix_ = 1.0;
    double toneCache_ = -1.0;
    dsp::BiquadCoeffs toneStack_;
    std::array<Channel, 2> channels_{};
    sat::SolverStats iterationStats_;
    uint64_t convergedSolves_ = 0;
};

}  // namespace kelm::ops

