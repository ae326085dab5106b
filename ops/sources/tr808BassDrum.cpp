// Bass drum after a classic analog drum machine: a 2 ms triangle pulse rings a
// tuned resonator (a Chamberlin state-variable filter) whose pitch bends up at
// the start of the hit and droops slowly after 6 ms, then a one-pole tone
// low-pass. A new hit by the trigger port adds its pulse to the ringing
// resonator; a note (k_trigger) starts from silence.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Tr808BassDrumOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit Tr808BassDrumOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // Stored as given; cleaned at the start of each block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "tune") == 0)
            raw_.tune = value;
        else if (std::strcmp(name, "decay") == 0)
            raw_.decay = value;
        else if (std::strcmp(name, "attack") == 0)
            raw_.attack = value;
        else if (std::strcmp(name, "sigh") == 0)
            raw_.sigh = value;
        else if (std::strcmp(name, "tone") == 0)
            raw_.tone = value;
        else if (std::strcmp(name, "level") == 0)
            raw_.level = value;
    }

    void reset() {
        clearResonator();
        hitIndex_ = -1;
    }

    void trigger() {
        clearResonator();
        hitIndex_ = 0;
    }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        const double tune = clean(raw_.tune, 50.0, 20.0, 200.0);
        const double decay = clean(raw_.decay, 0.7, 0.0, 1.0);
        const double attack = clean(raw_.attack, 0.5, 0.0, 1.0);
        const double sigh = clean(raw_.sigh, 0.5, 0.0, 1.0);
        const double tone = clean(raw_.tone, 1.0, 0.0, 1.0);
        const double level = clean(raw_.level, 0.7, 0.0, 1.0);
        const double lpPole = std::exp(-dsp::kTwoPi * (200.0 + 7800.0 * tone) / sampleRate_);
        const double damping = 1.0 / (48.0 * decay + 2.0);
        const double outGain = 16.0 * level / std::sqrt(48.0 * decay + 2.0);
        const int64_t pulseLen = samplesFor(1.0);   // half the 2 ms triangle
        const int64_t bendLen = samplesFor(6.0);    // upward bend, then droop
        const int64_t droopLen = samplesFor(200.0);
        const double droop = -0.1 * sigh;
        const int64_t endIndex = dsp::roundToInt(240000.0 * sampleRate_ / 48000.0, 0, dsp::kIntMax, 0);  // 5 s
        const double tuneStep = dsp::kPi * tune / sampleRate_;
        double low = svfLow_, band = svfBand_, toneLp = toneLp_, prev = prevTrigger_;
        int64_t hitIndex = hitIndex_;
        for (int i = 0; i < n; ++i) {
            const double x = trig ? trig[i] : 0.0;
            int64_t h = hitIndex;
            if (prev < 0.5 && x >= 0.5) h = 0;
            prev = x;

            double pulse = 0.0, ratio = 1.0;
            if (h >= 0) {
                if (h < pulseLen)
                    pulse = double(h) / pulseLen;
                else if (h < 2 * pulseLen)
                    pulse = 2.0 - double(h) / pulseLen;
                ratio = h < bendLen ? 1.0 + attack * std::exp(-4.0 * h / bendLen)
                                    : 1.0 + droop * (1.0 - std::exp(-3.0 * (h - bendLen) / droopLen));
            }
            const double k = 2.0 * std::sin(tuneStep * ratio);
            low += k * band;
            band += k * (pulse - low - damping * band);
            toneLp += (band - toneLp) * (1.0 - lpPole);
            out[i] = static_cast<float>(dsp::flushDenormal(outGain * toneLp));
            hitIndex = h < 0 ? h : (h < endIndex ? h + 1 : -1);
        }
        hitIndex_ = hitIndex;
        prevTrigger_ = prev;
        svfLow_ = dsp::flushDenormal(low);
        svfBand_ = dsp::flushDenormal(band);
        toneLp_ = dsp::flushDenormal(toneLp);
    }

private:
    static double clean(double value, double fallback, double lo, double hi) {
        return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
    }
    int64_t samplesFor(double ms) const { return dsp::roundToInt(ms * sampleRate_ / 1000.0, 1, dsp::kIntMax, 1); }

    void clearResonator() {
        svfLow_ = svfBand_ = toneLp_ = 0.0;
        prevTrigger_ = 0.0;
    }

    struct Raw {
        double tune = 50.0, decay = 0.7, attack = 0.5, sigh = 0.5, tone = 1.0, level = 0.7;
    };

    const double sampleRate_;
    // parameters
    Raw raw_;
    // state
    double svfLow_ = 0.0, svfBand_ = 0.0, toneLp_ = 0.0;
    int64_t hitIndex_ = -1;  // samples into the hit, -1 idle
    double prevTrigger_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tr808BassDrum(Registry& r);
}
void tshost::ts_register_tr808BassDrum(Registry& r) {
    registerOp<kelm::ops::Tr808BassDrumOp_Rt>(r, "tr808BassDrum");
}
