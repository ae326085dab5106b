// Hand clap after a classic analog drum machine: band-passed noise under four
// bursts "ratchet" x 18 ms apart, each rising over 0.5 ms; the first three
// fall with a 5 ms time constant, the last with "decay" as the tail. The noise
// generator and filter run on every sample, hit or not.
#include <array>
#include <cstring>
#include <random>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/sources/drum_noise.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Clap808VoiceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit Clap808VoiceOp_Rt(double sampleRate) : sampleRate_(sampleRate) { designBandpass(); }

    // Clamped without a finiteness test: an infinity lands on the nearer end
    // and a NaN is kept, as the modelled voice does; "output" is unclamped.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "tone") == 0) {
            toneHz_ = std::clamp(value, 200.0, 3000.0);
            designBandpass();
        } else if (std::strcmp(name, "decay") == 0) {
            decaySeconds_ = std::clamp(value, 0.05, 0.5);
        } else if (std::strcmp(name, "ratchet") == 0) {
            ratchet_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "bw") == 0) {
            q_ = std::clamp(value, 1.0, 6.0);
            designBandpass();
        } else if (std::strcmp(name, "output") == 0) {
            outputDb_ = value;
        }
    }

    // The generator keeps running through a reset.
    void reset() {
        bandpass_.reset();
        prevTrigger_ = 0.0f;
        hitIndex_ = -1;
    }

    void trigger() { startHit(); }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        const double gain = 8.0 * dsp::dbToGain(outputDb_);
        const int64_t rise = dsp::roundToInt(0.5 * sampleRate_ / 1000.0, 1, dsp::kIntMax, 1);
        const int64_t spacing = dsp::roundToInt(ratchet_ * 18.0 * sampleRate_ / 1000.0, 0, dsp::kIntMax, 0);
        const int64_t total = dsp::roundToInt(sampleRate_ * decaySeconds_ * 5.0, 0, dsp::kIntMax, 0);
        const double burstTau = std::max(1.0, 5.0 * sampleRate_ / 1000.0);
        const double tailTau = std::max(1.0, sampleRate_ * decaySeconds_);
        const std::array<double, 4> taus{burstTau, burstTau, burstTau, tailTau};
        for (int i = 0; i < n; ++i) {
            const float x = trig ? trig[i] : 0.0f;
            if (prevTrigger_ <= 0.0f && x > 0.0f) startHit();
            prevTrigger_ = x;

            const double bp = bandpass_.step(bpCoeffs_, dsp::minstdBipolar(rng_));
            if (hitIndex_ >= 0 && hitIndex_ < total) {
                double env = 0.0;
                for (int k = 0; k < 4; ++k) {
                    const int64_t m = hitIndex_ - k * spacing;
                    if (m < 0) continue;
                    env = std::max(env, m < rise ? double(m) / rise : std::exp(-double(m - rise) / taus[k]));
                }
                out[i] = static_cast<float>(env * bp * gain);
                ++hitIndex_;
            } else {
                out[i] = 0.0f;
                if (hitIndex_ >= 0) hitIndex_ = -1;
            }
        }
        bandpass_.y1 = dsp::flushDenormal(bandpass_.y1);
        bandpass_.y2 = dsp::flushDenormal(bandpass_.y2);
        if (!bandpass_.finite()) bandpass_.reset();
    }

private:
    void startHit() {
        hitIndex_ = 0;
        bandpass_.reset();
    }

    // Cookbook band-pass, 0 dB peak, Q = "bw".
    void designBandpass() { bpCoeffs_ = dsp::cookbookBandpass(dsp::cookbookW0(toneHz_, sampleRate_), q_); }

    const double sampleRate_;
    // parameters
    double toneHz_ = 1500.0;
    double decaySeconds_ = 0.18;  // tail time constant; the hit lasts five of them
    double ratchet_ = 0.5;
    double q_ = 2.0;
    double outputDb_ = 0.0;
    // coefficients
    dsp::BiquadCoeffs bpCoeffs_;
    // state
    std::minstd_rand rng_{12345};
    dsp::BiquadDF1 bandpass_;
    int64_t hitIndex_ = -1;  // samples into the hit, -1 idle
    float prevTrigger_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_clap808Voice(Registry& r);
}
void tshost::ts_register_clap808Voice(Registry& r) { registerOp<kelm::ops::Clap808VoiceOp_Rt>(r, "clap808Voice"); }
