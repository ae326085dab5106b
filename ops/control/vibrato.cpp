// Delayed vibrato source: a sine LFO that stays silent for "delayMs" after a
// reset, then fades in linearly over "attackMs". Single precision throughout;
// the coupled-form pair keeps its exact frequency and, at LFO rates, an
// amplitude within k/2 of 1 without renormalisation.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Generates a sine from a two-variable recursive oscillator and multiplies it by an onset level
// and the depth. For each sample process first advances the onset state machine (Delay, FadeIn,
// Full), then the oscillator. The oscillator also runs while the output is silent, so the phase
// heard when the fade begins depends on the time elapsed. Setters turn rate and attack into
// per-sample constants, which the constructor must derive once before the first block.
class VibratoOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"vibrato"};

    explicit VibratoOp_Rt(double sampleRate) : sampleRate_(static_cast<float>(sampleRate)) {
        setRate(rate_);
        setAttack(attackMs_);
        restartOnset();
    }

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        // The check follows the narrowing to float, so a double that becomes infinite there is
        // rejected as well.
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "rate") == 0) {
            setRate(std::clamp(v, 0.01f, 50.0f));
        } else if (std::strcmp(name, "depth") == 0) {
            depth_ = std::clamp(v, 0.0f, 1.0f);
        } else if (std::strcmp(name, "delayMs") == 0) {
            delayMs_ = std::clamp(v, 0.0f, 10000.0f);
            // A change during the delay restarts the whole countdown; once the fade has begun, it
            // waits for the next reset.
            if (stage_ == Stage::Delay) delayLeft_ = delaySamples();
        } else if (std::strcmp(name, "attackMs") == 0) {
            setAttack(std::clamp(v, 0.0f, 10000.0f));
        }
    }

    // The onset starts again; the oscillator runs on where it was.
    void reset() { restartOnset(); }

    void process(float* out, int n) {
        if (!out) return;
        float c = oscCos_, s = oscSin_;
        for (int i = 0; i < n; ++i) {
            stepOnset();
            c -= k_ * s;
            // This must use the c just updated. That keeps the determinant of the step at 1; with
            // the old c it would be 1 + k^2 and the amplitude would grow without end.
            s += k_ * c;
            out[i] = std::clamp(s * fadeLevel_ * depth_, -1.0f, 1.0f);
        }
        // A non-finite pair would feed itself forever, so the oscillator restarts at phase zero.
        if (!std::isfinite(c) || !std::isfinite(s)) c = 1.0f, s = 0.0f;
        oscCos_ = c;
        oscSin_ = s;
    }

private:
    enum class Stage { Delay, FadeIn, Full };

    void stepOnset() {
        switch (stage_) {
            case Stage::Delay:
                // The sample that ends the delay is still silent: a count of 3 gives three silent
                // samples. A count of 0 behaves like 1.
                if (delayLeft_ <= 1) {
                    stage_ = Stage::FadeIn;
                    fadeLevel_ = 0.0f;
                }
                --delayLeft_;
                break;
            case Stage::FadeIn:
                fadeLevel_ += fadeStep_;
                if (fadeLevel_ >= 1.0f) {
                    fadeLevel_ = 1.0f;
                    stage_ = Stage::Full;
                }
                break;
            case Stage::Full: break;
        }
    }

    void restartOnset() {
        stage_ = Stage::Delay;
        delayLeft_ = delaySamples();
        fadeLevel_ = 0.0f;
    }

    int32_t delaySamples() const {
        return static_cast<int32_t>(dsp::roundToInt(delayMs_ * sampleRate_ / 1000.0f, 0, dsp::kIntMax, 0));
    }

    void setRate(float hz) {
        rate_ = hz;
        // For a step of 2 pi f / fs the recursion needs k = 2 sin(pi f / fs); 5 Hz at 48 kHz gives
        // about 0.00065.
        k_ = 2.0f * std::sin(static_cast<float>(dsp::kPi) * rate_ / sampleRate_);
    }

    void setAttack(float ms) {
        attackMs_ = ms;
        // At least one sample keeps the division valid: an attack of 0 gives a step of 1, full
        // level on the first fade sample. 500 ms at 48 kHz gives 1/24000.
        const int64_t samples = dsp::roundToInt(attackMs_ * sampleRate_ / 1000.0f, 1, dsp::kIntMax, 1);
        fadeStep_ = 1.0f / static_cast<float>(samples);
    }

    const float sampleRate_;
    float rate_ = 5.0f;
    float depth_ = 0.5f;
    float delayMs_ = 200.0f;
    float attackMs_ = 500.0f;
    float k_ = 0.0f;
    float fadeStep_ = 0.0f;

    float oscCos_ = 1.0f;
    float oscSin_ = 0.0f;
    Stage stage_ = Stage::Delay;
    int32_t delayLeft_ = 0;
    float fadeLevel_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_vibrato(Registry& r) { registerOp<kelm::ops::VibratoOp_Rt>(r, "vibrato"); }
}  // namespace tshost
