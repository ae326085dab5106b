// Snare after a classic analog drum machine: two sine modes a ratio of 11/6
// apart under a fixed 80 ms envelope, and high-passed noise under its own
// "decay", balanced by "snappy". The oscillators and the noise generator run
// on every sample, hit or not, so hits differ in their noise.
#include <cstring>
#include <random>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/sources/drum_noise.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Snare808VoiceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kUpperModeRatio = 1.8333333333333333;  // 11/6

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit Snare808VoiceOp_Rt(double sampleRate) : sampleRate_(sampleRate) { designHighpass(); }

    // Clamped without a finiteness test: an infinity lands on the nearer end
    // and a NaN is kept, as the modelled voice does; "output" is unclamped.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "tune") == 0) {
            tuneHz_ = std::clamp(value, 50.0, 400.0);
        } else if (std::strcmp(name, "decay") == 0) {
            decaySeconds_ = std::clamp(value, 0.05, 0.5);
        } else if (std::strcmp(name, "snappy") == 0) {
            snappy_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "hpCutoff") == 0) {
            hpCutoffHz_ = std::clamp(value, 500.0, 6000.0);
            designHighpass();
        } else if (std::strcmp(name, "output") == 0) {
            outputDb_ = value;
        }
    }

    // The generator keeps running through a reset.
    void reset() {
        phase1_ = phase2_ = 0.0;
        highpass_.reset();
        prevTrigger_ = 0.0f;
        hitIndex_ = -1;
    }

    void trigger() { startHit(); }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        const double toneDecay = std::exp(-1.0 / (sampleRate_ * 0.08));
        const double noiseDecay = std::exp(-1.0 / (sampleRate_ * decaySeconds_));
        const double gain = 4.0 * dsp::dbToGain(outputDb_);
        const int64_t length = dsp::roundToInt(std::max(decaySeconds_, 0.08) * sampleRate_ * 5.0, 0, dsp::kIntMax, 0);
        const double step1 = dsp::kTwoPi * tuneHz_ / sampleRate_;
        const double step2 = dsp::kTwoPi * kUpperModeRatio * tuneHz_ / sampleRate_;
        const double noiseWeight = snappy_ * 1.5, modeWeight = 0.5 * (1.0 - snappy_);
        for (int i = 0; i < n; ++i) {
            const float x = trig ? trig[i] : 0.0f;
            if (prevTrigger_ <= 0.0f && x > 0.0f) startHit();
            prevTrigger_ = x;

            const double s1 = std::sin(phase1_), s2 = std::sin(phase2_);
            phase1_ += step1;
            if (phase1_ >= dsp::kTwoPi) phase1_ -= dsp::kTwoPi;
            phase2_ += step2;
            if (phase2_ >= dsp::kTwoPi) phase2_ -= dsp::kTwoPi;

            double toneEnv = 0.0, noiseEnv = 0.0;
            if (hitIndex_ >= 0 && hitIndex_ < length) {
                toneEnv = std::pow(toneDecay, double(hitIndex_));
                noiseEnv = std::pow(noiseDecay, double(hitIndex_));
            }
            const double hp = highpass_.step(hpCoeffs_, dsp::minstdBipolar(rng_));
            out[i] = static_cast<float>(gain * (noiseEnv * hp * noiseWeight + (s1 + s2) * toneEnv * modeWeight));
            if (hitIndex_ >= 0) hitIndex_ = hitIndex_ < length ? hitIndex_ + 1 : -1;
        }
        highpass_.y1 = dsp::flushDenormal(highpass_.y1);
        highpass_.y2 = dsp::flushDenormal(highpass_.y2);
        if (!highpass_.finite()) highpass_.reset();
        if (!std::isfinite(phase1_) || !std::isfinite(phase2_)) phase1_ = phase2_ = 0.0;
    }

private:
    void startHit() {
        hitIndex_ = 0;
        phase1_ = phase2_ = 0.0;
        highpass_.reset();
    }

    // Cookbook high-pass at Q 0.707 (alpha = sin w0 / 1.414).
    void designHighpass() { hpCoeffs_ = dsp::cookbookHighpass(dsp::cookbookW0(hpCutoffHz_, sampleRate_), 0.707); }

    const double sampleRate_;
    // parameters
    double tuneHz_ = 180.0;       // lower mode
    double decaySeconds_ = 0.15;  // noise envelope time constant
    double snappy_ = 0.5;
    double hpCutoffHz_ = 3000.0;
    double outputDb_ = 0.0;
    // coefficients
    dsp::BiquadCoeffs hpCoeffs_;
    // state
    double phase1_ = 0.0, phase2_ = 0.0;  // radians
    std::minstd_rand rng_{12345};
    dsp::BiquadDF1 highpass_;
    int64_t hitIndex_ = -1;  // samples into the hit, -1 idle
    float prevTrigger_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_snare808Voice(Registry& r);
}
void tshost::ts_register_snare808Voice(Registry& r) {
    registerOp<kelm::ops::Snare808VoiceOp_Rt>(r, "snare808Voice");
}
