// Arpeggiated chord resonator: the chord bank's voices are fed the input only
// while an envelope is open, and a step clock (free-running, or following a
// 0..1 ramp on "syncTo") opens them one voice at a time in a pattern, or all
// together. Each voice hears the input through its own fixed pre-delay. The
// sum passes a first-order high shelf at 5 kHz, an algebraic saturator and two
// first-order high-passes at 120 Hz; the wet level follows the input's envelope.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/filters/chord_bank.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class ChordArpOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "syncTo"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<9> kSelectorParams{{
        {"chordType", {0, 1, 2, 3, 4, 5, 6, 7}}, {"motionShape", {0, 1, 2, 3, 4}}, {"arpPattern", {0, 1, 2, 3, 4, 5}},
        {"arpMode", {0, 1}}, {"bpmSync", {0, 1}}, {"arpSteps", tshost::WholeNumbers{0, 255}},
        {"spread", chord::kSpreads}, {"root", chord::kRoots}, {"octave", chord::kOctaves}}};

    static constexpr double kMaxQ = 100.0;
    static constexpr int kAllVoicesPattern = 5;
    static constexpr int kRandomPattern = 4;
    // Step slots per pattern row: up, down, outside-in, centre-out.
    static constexpr int PATTERNS[4][8] = {
        {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {0, 7, 1, 6, 2, 5, 3, 4}, {4, 3, 5, 2, 6, 1, 7, 0}};
    // Pre-delay per voice, in samples at any rate.
    static constexpr std::array<int, chord::kVoices> kPreDelays = {322, 361, 468, 483, 198, 397, 136, 231,
                                                                    522, 257, 412, 235, 270, 485, 416, 191};
    static constexpr uint32_t kPatternSeed = 0xC0DEu;

    // A rate that is not finite and positive would leave every period NaN: 48 kHz stands in.
    explicit ChordArpOp_Rt(double sampleRate) : sampleRateHz_(validRate(sampleRate)) { reset(); }

    void setParam(const char* name, double value) {
        if (params_.set(name, value)) return;
        if (std::strcmp(name, "arpRate") == 0) arpRate_ = value;
        else if (std::strcmp(name, "arpPattern") == 0) arpPattern_ = value;
        else if (std::strcmp(name, "arpAttack") == 0) arpAttack_ = value;
        else if (std::strcmp(name, "arpDecay") == 0) arpDecay_ = value;
        else if (std::strcmp(name, "arpSteps") == 0) arpSteps_ = value;
        else if (std::strcmp(name, "arpMode") == 0) arpMode_ = value;
        else if (std::strcmp(name, "bpmSync") == 0) bpmSync_ = value;
    }

    void reset() {
        bank_.reset();
        voiceEnvelopes_.fill({});
        shared_ = {};
        previousInput_ = inputBlock_ = clockPhase_ = previousSync_ = inputEnvelope_ = 0.0;
        shelf_.reset();
        highPass1_.reset();
        highPass2_.reset();
        stepCount_ = noteCount_ = 0;
        patternRng_ = kPatternSeed;
        inputLine_.fill(0.0f);
        inputWrite_ = 0;
    }

    void process(const float* in, const float* syncTo, float* out, int n) {
        if (!out) return;
        const double fs = sampleRateHz_;
        const chord::BankBlock b = chord::BankBlock::make(params_, fs, kMaxQ);
        const double shelfGain = dbToGain(chord::cleaned(params_.tilt, -6.0, 6.0, 0.0));
        const double gain = dbToGain(chord::cleaned(params_.output, -24.0, 6.0, 0.0));
        const double depth = chord::cleaned(params_.depth, 0.0, 4.0, 0.7);
        const double norm = 1.0 / std::sqrt(static_cast<double>(b.voices));
        const double clockStep = chord::cleaned(arpRate_, 0.1, 20.0, 4.0) / fs;
        const int pattern = chord::cleanedCount(arpPattern_, 0, kAllVoicesPattern, 0);
        const int steps = chord::cleanedCount(arpSteps_, 0, 255, 255);
        const bool perVoice = std::isfinite(arpMode_) && roundToInt(arpMode_, kIntMin, kIntMax, 0) >= 1;
        const bool sync = syncTo && std::isfinite(bpmSync_) && roundToInt(bpmSync_, kIntMin, kIntMax, 0) >= 1;
        const double attackSamples = chord::cleaned(arpAttack_, 0.5, 200.0, 5.0) * fs / 1000.0;
        const double decaySamples = chord::cleaned(arpDecay_, 5.0, 2000.0, 200.0) * fs / 1000.0;
        const Envelope::Rates rates{attackSamples < 1.0 ? 1.0 : 1.0 / attackSamples,
                                    decaySamples < 1.0 ? std::exp(-1.0) : std::exp(-1.0 / decaySamples),
                                    std::exp(-1.0 / (0.001 * fs))};
        const double envAttack = std::exp(-1.0 / (0.005 * fs)), envRelease = std::exp(-1.0 / (0.1 * fs));
        const double g5 = tptGain(5000.0, fs) / (1.0 + tptGain(5000.0, fs));
        const double g120 = tptGain(120.0, fs) / (1.0 + tptGain(120.0, fs));

        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            inputBlock_ = 0.995 * inputBlock_ + x - previousInput_;
            const double u = inputBlock_;
            const double follow = std::fabs(u) > inputEnvelope_ ? envAttack : envRelease;
            inputLine_[inputWrite_] = std::isfinite(u) ? static_cast<float>(u) : 0.0f;

            const bool fired = advanceClock(sync ? syncTo[i] : 0.0, sync, clockStep) && stepFires(pattern, steps);
            if (!perVoice) {
                if (fired) shared_.attacking = true;
                shared_.advance(rates);
            } else if (fired) {
                triggerVoices(pattern, b.voices);
            }
            inputEnvelope_ = follow * inputEnvelope_ + (1.0 - follow) * std::fabs(u);

            double sum = 0.0;
            for (int k = 0; k < b.voices; ++k) {
                Envelope& env = voiceEnvelopes_[k];
                env.advance(rates);
                const double level = perVoice ? env.smoothed : shared_.smoothed;
                const double excitation = inputLine_[(inputWrite_ - kPreDelays[k]) & (chord::kLineLength - 1)] * level;
                sum += bank_.voices[k].step(excitation, b.tunedHz[k], b);
            }
            inputWrite_ = (inputWrite_ + 1) & (chord::kLineLength - 1);

            // High shelf: the zero-delay low-pass at 5 kHz plus the band above it times the
            // shelf gain; each high-pass is its input minus a zero-delay low-pass at 120 Hz.
            const double t = sum * norm;
            const double lp = shelf_.lowpass(g5, t);
            const double y1 = lp + (t - lp) * shelfGain;
            const double y2 = y1 / std::sqrt(1.0 + y1 * y1);
            const double h1 = y2 - highPass1_.lowpass(g120, y2);
            const double h2 = h1 - highPass2_.lowpass(g120, h1);
            const double wet = (0.3 + 0.7 * std::min(1.0, 4.0 * inputEnvelope_)) * depth * h2;
            out[i] = static_cast<float>(flushDenormal((x + wet) * gain));
            previousInput_ = x;
        }
        // A non-finite input would stay in the blockers and filters: they restart from 0.
        if (!(std::isfinite(inputBlock_) && std::isfinite(previousInput_) && std::isfinite(inputEnvelope_) &&
              std::isfinite(shelf_.s) && std::isfinite(highPass1_.s) && std::isfinite(highPass2_.s))) {
            inputBlock_ = previousInput_ = inputEnvelope_ = 0.0;
            shelf_.reset();
            highPass1_.reset();
            highPass2_.reset();
        }
    }

private:
    // Attack rising linearly to 1, then exponential decay, smoothed over 1 ms.
    // A trigger never resets the level: the attack rises from where it stands.
    struct Envelope {
        struct Rates {
            double attackStep, decayFactor, smoothing;
        };
        double level = 0.0;
        bool attacking = false;
        double smoothed = 0.0;

        void advance(const Rates& r) {
            if (attacking) {
                level += r.attackStep;
                if (level >= 1.0) {
                    level = 1.0;
                    attacking = false;
                }
            } else {
                level *= r.decayFactor;
            }
            smoothed = r.smoothing * smoothed + (1.0 - r.smoothing) * level;
        }
    };

    // One clock sample; true on a step. With sync, a step is a fall of more
    // than 0.5 since the previous "syncTo" sample (a 0..1 ramp wrapping).
    bool advanceClock(double syncSample, bool sync, double clockStep) {
        if (sync) {
            const bool step = syncSample < previousSync_ - 0.5;
            previousSync_ = syncSample;
            return step;
        }
        clockPhase_ += clockStep;
        if (clockPhase_ < 1.0) return false;
        clockPhase_ -= 1.0;
        return true;
    }

    // Counts the step and tells whether its slot of "arpSteps" is set.
    bool stepFires(int pattern, int steps) {
        ++stepCount_;
        if (pattern == kAllVoicesPattern) return steps > 0;
        const int slot = pattern == kRandomPattern ? static_cast<int>(nextPatternWord() % 8u)
                                                   : PATTERNS[pattern][stepCount_ % 8u];
        return (steps >> slot) & 1;
    }

    void triggerVoices(int pattern, int voices) {
        if (pattern == kAllVoicesPattern) {
            for (int k = 0; k < voices; ++k) voiceEnvelopes_[k].attacking = true;
            return;
        }
        const int64_t note = noteCount_, count = voices;
        int64_t v = 0;
        switch (pattern) {
            case 0: v = note % count; break;
            case 1: v = count - 1 - note % count; break;
            case 2: {
                const int64_t half = note / 2;
                v = note % 2 == 0 ? half % count : positiveMod(count - 1 - half, count);
                break;
            }
            case 3: {
                const int64_t mid = (count - 1) / 2, d = (note + 1) / 2;
                v = positiveMod(note % 2 == 0 ? mid + d : mid - d, count);
                break;
            }
            default: v = nextPatternWord() % static_cast<uint32_t>(count); break;
        }
        voiceEnvelopes_[v].attacking = true;
        ++noteCount_;
    }

    uint32_t nextPatternWord() { return patternRng_ = LcgRng::stepFrom(patternRng_); }

    const double sampleRateHz_;
    // parameters, raw
    chord::BankParams params_;
    double arpRate_ = 4.0, arpPattern_ = 0.0, arpAttack_ = 5.0, arpDecay_ = 200.0, arpSteps_ = 255.0;
    double arpMode_ = 0.0, bpmSync_ = 0.0;
    // voices and their envelopes
    chord::VoiceBank bank_;
    std::array<Envelope, chord::kVoices> voiceEnvelopes_{};
    // clock and pattern
    double clockPhase_ = 0.0, previousSync_ = 0.0;
    uint32_t stepCount_ = 0, noteCount_ = 0;
    uint32_t patternRng_ = kPatternSeed;
    Envelope shared_;
    // input stage
    double previousInput_ = 0.0, inputBlock_ = 0.0, inputEnvelope_ = 0.0;
    std::array<float, chord::kLineLength> inputLine_{};
    int inputWrite_ = 0;
    // output stage
    ZdfOnePole shelf_, highPass1_, highPass2_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chordArp(Registry& r) { registerOp<kelm::ops::ChordArpOp_Rt>(r, "chordArp"); }
}  // namespace tshost
