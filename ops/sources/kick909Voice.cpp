// Kick after a classic analog drum machine: a sine whose pitch sweeps down
// from 2.75 times "tune" with a time constant that grows with the tuning, a
// click of high-passed noise and an alternating pulse, and a soft saturator
// c / (|c| + 1). Hit by a rising "trigger" (with its velocity) or by a note.
#include <cstring>
#include <random>

#include "ops/common/helpers.h"
#include "ops/sources/drum_noise.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Holds one hit at a time: a new one cuts off the one sounding. hitIndex_ is the clock from which
// the sweep, click and amplitude curves are computed afresh at every sample.
class Kick909VoiceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"trigger", "velocity"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr unsigned kSeed = 909;

    explicit Kick909VoiceOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    // Stored as given; cleaned at the start of each block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "tune") == 0)
            raw_.tune = value;
        else if (std::strcmp(name, "decay") == 0)
            raw_.decay = value;
        else if (std::strcmp(name, "attack") == 0)
            raw_.attack = value;
        else if (std::strcmp(name, "level") == 0)
            raw_.level = value;
    }

    void reset() {
        phase_ = noiseLp_ = 0.0;
        rng_.seed(kSeed);
        hitIndex_ = -1;
        velGain_ = 1.0;
        prevTrigger_ = 0.0;
    }

    // Plays at full gain, whatever the velocity input holds. prevTrigger_ is left alone, so a
    // trigger input still held high does not fire again. The generator is not reseeded, so the
    // click's noise differs from hit to hit.
    void trigger() {
        hitIndex_ = 0;
        phase_ = noiseLp_ = 0.0;
        velGain_ = 1.0;
    }

    void process(const float* trig, const float* velocity, float* out, int n) {
        if (!out) return;
        const double tune = clean(raw_.tune, 55.0, 20.0, 200.0);
        const double decay = clean(raw_.decay, 0.65, 0.0, 1.0);
        const double attack = clean(raw_.attack, 0.55, 0.0, 1.0);
        const double level = clean(raw_.level, 0.8, 0.0, 2.0);
        const double lpPole = std::exp(-dsp::kTwoPi * 2200.0 / sampleRate_);
        // Runs from 0.03 s at 20 Hz to 0.12 s at 200 Hz; the default 55 Hz gives 0.0475 s for the
        // fall from 151.25 Hz.
        const double sweepTau = 0.03 + 0.09 * (tune - 20.0) / 180.0;
        const double ampTau = 0.07 + 0.78 * decay;
        const double clickTau = 0.0012 + 0.0018 * attack;
        const double clickAmp = 1.15 * attack;
        // Eight time constants: at decay 0.65, ampTau is 0.577 s and the hit ends after about 4.6
        // s, when amp is down to e^-8, about 0.0003.
        const int64_t maxLen = dsp::roundToInt(sampleRate_ * ampTau * 8.0, 1, dsp::kIntMax, 1);
        const double outScale = 1.55 * level;
        for (int i = 0; i < n; ++i) {
            const double x = trig && std::isfinite(trig[i]) ? trig[i] : 0.0;
            // Fires on a step from zero or below to above zero; prevTrigger_ outlives the block,
            // so a level held across blocks counts once.
            if (prevTrigger_ <= 0.0 && x > 0.0) {
                double v = velocity ? velocity[i] : x;
                if (!std::isfinite(v)) v = 1.0;
                v = std::clamp(v, 0.0, 1.0);
                // Squared, so velocity 0.5 plays at a quarter of the gain; 0 still restarts the
                // hit, silently.
                velGain_ = v * v;
                phase_ = noiseLp_ = 0.0;
                hitIndex_ = 0;
            }
            prevTrigger_ = x;
            if (hitIndex_ < 0) {
                out[i] = 0.0f;
                continue;
            }
            const double t = hitIndex_ / sampleRate_;
            const double freqHz = tune * (1.0 + 1.75 * std::exp(-t / sweepTau));
            phase_ += dsp::kTwoPi * freqHz / sampleRate_;
            if (phase_ >= dsp::kTwoPi) phase_ -= dsp::kTwoPi * std::floor(phase_ / dsp::kTwoPi);
            const double body = std::sin(phase_);
            const double noise = dsp::minstdBipolar(rng_);
            noiseLp_ += (noise - noiseLp_) * (1.0 - lpPole);
            const double hp = noise - noiseLp_;
            // The sign flips each sample, starting positive, which puts the pulse at half the
            // sample rate.
            const double pulse = (hitIndex_ & 1) ? -0.35 : 0.35;
            const double click = clickAmp * std::exp(-t / clickTau) * (0.65 * hp + pulse);
            const double amp = std::exp(-t / ampTau);
            const double c = 1.65 * (0.95 * body * amp + click);
            // Level and velocity act after the saturator, so they scale loudness without changing
            // the drive; the magnitude stays within 1.55 * level.
            const double y = c / (std::fabs(c) + 1.0) * outScale * velGain_;
            // Tested after y is formed, so the closing sample is still written and silence starts
            // with the next one.
            if (hitIndex_ >= maxLen || amp < 1e-5) {
                hitIndex_ = -1;
                phase_ = noiseLp_ = 0.0;
            } else {
                ++hitIndex_;
            }
            out[i] = static_cast<float>(dsp::flushDenormal(y));
        }
        noiseLp_ = dsp::flushDenormal(noiseLp_);
    }

private:
    // The finiteness test comes first because std::clamp would let a NaN through; an infinity also
    // takes the fallback, not the nearer end.
    static double clean(double value, double fallback, double lo, double hi) {
        return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
    }

    struct Raw {
        double tune = 55.0, decay = 0.65, attack = 0.55, level = 0.8;
    };

    const double sampleRate_;
    // parameters
    Raw raw_;
    // state
    double phase_ = 0.0;  // radians
    double noiseLp_ = 0.0;
    std::minstd_rand rng_{kSeed};
    int64_t hitIndex_ = -1;  // samples into the hit, -1 idle
    double velGain_ = 1.0;
    double prevTrigger_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_kick909Voice(Registry& r);
}
void tshost::ts_register_kick909Voice(Registry& r) { registerOp<kelm::ops::Kick909VoiceOp_Rt>(r, "kick909Voice"); }
