#pragma once
// Four-stage muff-style fuzz, both channels always computed: an input stage,
// the sustain pot into a gain stage, two diode clipping stages (antiparallel
// diodes across 470 k, each solved by at most four Newton steps from the
// previous output, with a 15 ms bias tracker removing their offset), the
// passive tone stack (bilinear transform of its analog second-order transfer
// function, no prewarping) and an output stage with a 20 kHz pole.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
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

    // Newton on F(y) = y - x + 2 Is R sinh((y - b)/Vt) from `start`, at most
    // four steps, stopping after a step below 1e-6; the result held to +-2 V.
    // Reports the steps taken through `steps`.
    static double solveClippingStage(double x, double bias, double start, int* steps = nullptr) {
        constexpr double kVt = 0.02585, kTwoIsR = 0.0023688, kSlope = 0.09163636363636363;  // 2 Is R / Vt
        double y = start;
        int k = 0;
        while (k < 4) {
            double a = std::clamp((y - bias) / kVt, -40.0, 40.0);
            double step = (y - x + kTwoIsR * std::sinh(a)) / (1.0 + kSlope * std::cosh(a));
            y -= step;
            ++k;
            if (std::fabs(step) < 1e-6) break;
        }
        if (steps) *steps = k;
        return std::clamp(y, -2.0, 2.0);
    }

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

    double processChannel(Channel& ch, const Stage& st, double x) const {
        const double c1 = stageCoeff_;
        ch.input += (st.inputGain * x * -4.7 - ch.input) * c1;
        ch.sustain += (ch.input * st.divider * st.gain - ch.sustain) * c1;
        ch.clip1 = solveClippingStage(ch.sustain, ch.bias1, ch.clip1);
        ch.bias1 += (ch.clip1 - ch.bias1) * trackCoeff_;
        ch.gain2 += ((ch.clip1 - ch.bias1) * -20.25862068965517 - ch.gain2) * c1;
        ch.clip2 = solveClippingStage(ch.gain2, ch.bias2, ch.clip2);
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
};

}  // namespace kelm::ops

