#pragma once
// Hi-hat and cymbal after a classic analog drum machine: six square
// oscillators at fixed inharmonic frequencies (205, 304, 369, 522, 540 and
// 800 Hz at "baseFreq" 220), summed, band-passed at "tone" (Q 2), high-passed
// at "hpCutoff" and shaped by an exponential decay that restarts at 1 on every
// hit. One class; the two voices differ only in defaults and decay range.

#include <array>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

struct MetallicVoiceDefaults {
    double toneHz, decaySeconds, minDecaySeconds, maxDecaySeconds, hpCutoffHz;
};

inline constexpr MetallicVoiceDefaults kHihatDefaults{8000.0, 0.08, 0.02, 1.5, 8000.0};
inline constexpr MetallicVoiceDefaults kCymbalDefaults{6500.0, 1.5, 0.05, 3.0, 7000.0};

template <const MetallicVoiceDefaults& D>
class Metallic808VoiceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr std::array<double, 6> kOscillatorHz{205.0, 304.0, 369.0, 522.0, 540.0, 800.0};
    static constexpr double kReferenceHz = 220.0;

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit Metallic808VoiceOp_Rt(double sampleRate) : sampleRate_(sampleRate) {
        designBandpass();
        designHighpass();
    }

    // Clamped without a finiteness test: an infinity lands on the nearer end
    // and a NaN is kept (a NaN "baseFreq" becomes 1), as the modelled voice
    // does; "output" is unclamped.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "baseFreq") == 0) {
            baseHz_ = std::isnan(value) ? 1.0 : std::clamp(value, 1.0, 2000.0);
        } else if (std::strcmp(name, "tone") == 0) {
            toneHz_ = std::clamp(value, 100.0, 15000.0);
            designBandpass();
        } else if (std::strcmp(name, "decay") == 0) {
            decaySeconds_ = std::clamp(value, D.minDecaySeconds, D.maxDecaySeconds);
        } else if (std::strcmp(name, "hpCutoff") == 0) {
            hpCutoffHz_ = std::clamp(value, 1000.0, 12000.0);
            designHighpass();
        } else if (std::strcmp(name, "output") == 0) {
            outputDb_ = value;
        }
    }

    void reset() {
        phases_.fill(0.0);
        envLevel_ = 0.0;
        bandpass_.reset();
        highpass_.reset();
        prevTrigger_ = 0.0f;
    }

    void trigger() { startHit(); }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        const double gain = 12.0 * dsp::dbToGain(outputDb_);
        const double decayFactor = std::exp(-1.0 / (decaySeconds_ * sampleRate_));
        std::array<double, 6> steps;
        for (int k = 0; k < 6; ++k) steps[k] = dsp::kTwoPi * kOscillatorHz[k] * (baseHz_ / kReferenceHz) / sampleRate_;
        for (int i = 0; i < n; ++i) {
            const float x = trig ? trig[i] : 0.0f;
            if (prevTrigger_ <= 0.0f && x > 0.0f) startHit();
            prevTrigger_ = x;

            double sum = 0.0;
            for (int k = 0; k < 6; ++k) {
                sum += phases_[k] < dsp::kPi ? 1.0 : -1.0;
                phases_[k] += steps[k];
                if (phases_[k] >= dsp::kTwoPi) phases_[k] -= dsp::kTwoPi;
            }
            const double band = bandpass_.step(bpCoeffs_, sum / 6.0);
            const double hp = highpass_.step(hpCoeffs_, band);
            out[i] = static_cast<float>(hp * envLevel_ * gain);
            envLevel_ *= decayFactor;
        }
        envLevel_ = dsp::flushDenormal(envLevel_);
        for (dsp::BiquadDF1* f : {&bandpass_, &highpass_}) {
            f->y1 = dsp::flushDenormal(f->y1);
            f->y2 = dsp::flushDenormal(f->y2);
            if (!f->finite()) f->reset();
        }
        if (!std::isfinite(envLevel_)) envLevel_ = 0.0;
    }

private:
    // Every hit starts from the same waveform at full level.
    void startHit() {
        phases_.fill(0.0);
        bandpass_.reset();
        highpass_.reset();
        envLevel_ = 1.0;
    }

    // Cookbook band-pass, 0 dB peak, Q 2 (alpha = sin w0 / 4). "tone" and
    // "hpCutoff" reach past Nyquist at rates below 30.6 kHz: both designs hold
    // their frequency below it.
    void designBandpass() {
        bpCoeffs_ = dsp::cookbookBandpass(dsp::cookbookW0BelowNyquist(toneHz_, sampleRate_), 2.0);
    }
    // Cookbook high-pass at Q 0.707 (alpha = sin w0 / 1.414).
    void designHighpass() {
        hpCoeffs_ = dsp::cookbookHighpass(dsp::cookbookW0BelowNyquist(hpCutoffHz_, sampleRate_), 0.707);
    }

    const double sampleRate_;
    // parameters
    double baseHz_ = kReferenceHz;
    double toneHz_ = D.toneHz;
    double decaySeconds_ = D.decaySeconds;  // envelope time constant
    double hpCutoffHz_ = D.hpCutoffHz;
    double outputDb_ = 0.0;
    // coefficients
    dsp::BiquadCoeffs bpCoeffs_, hpCoeffs_;
    // state
    std::array<double, 6> phases_{};  // radians
    double envLevel_ = 0.0;
    dsp::BiquadDF1 bandpass_, highpass_;
    float prevTrigger_ = 0.0f;
};

using Hihat808VoiceOp_Rt = Metallic808VoiceOp_Rt<kHihatDefaults>;
using Cymbal808VoiceOp_Rt = Metallic808VoiceOp_Rt<kCymbalDefaults>;

}  // namespace kelm::ops
