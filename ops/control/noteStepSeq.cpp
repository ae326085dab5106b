// Note step sequencer of up to 128 steps, each with a pitch, gate, accent and
// slide. A gated step after a gated step without slide opens with a one-sample
// gap in the gate, so an envelope behind it retriggers; a sliding step ties.

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class NoteStepSeqOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trig"};
    static constexpr tshost::PortNames<4> kOutputs{"pitch", "gate", "accent", "slide"};
    static constexpr int kMaxSteps = 128;
    static constexpr tshost::SelectorParams<4> kSelectorParams{
        {{"length", tshost::WholeNumbers{1, kMaxSteps}}, {"g#", {0, 1}}, {"a#", {0, 1}}, {"s#", {0, 1}}}};

    explicit NoteStepSeqOp_Rt(double /*sampleRate*/) {}

    // "length", or a field letter (p, g, a, s) followed by a step number. Values
    // are taken in single precision; one that is not finite there is dropped.
    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "length") == 0) {
            length_ = cycleLength(v, kMaxSteps);
            return;
        }
        if (name[0] == '\0' || name[1] == '\0') return;
        const int step = stepNumber(name + 1);
        if (step < 0 || step >= kMaxSteps) return;
        const auto s = static_cast<std::size_t>(step);
        const float flag = v > 0.5f ? 1.0f : 0.0f;
        switch (name[0]) {
            case 'p': pitchSteps_[s] = std::clamp(v, -1.0f, 1.0f); break;
            case 'g': gateSteps_[s] = flag; break;
            case 'a': accentSteps_[s] = flag; break;
            case 's': slideSteps_[s] = flag; break;
            default: break;
        }
    }

    void reset() {
        stepIndex_ = -1;
        prevTrigger_ = pitch_ = gateLevel_ = accent_ = slide_ = 0.0f;
    }

    void process(const float* trig, float* pitch, float* gate, float* accent, float* slide, int n) {
        if (!pitch && !gate && !accent && !slide) return;
        float prev = prevTrigger_;
        for (int i = 0; i < n; ++i) {
            float gateOut = gateLevel_;
            if (trig && risingEdge(prev, trig[i])) gateOut = advance();
            if (pitch) pitch[i] = pitch_;
            if (gate) gate[i] = gateOut;
            if (accent) accent[i] = accent_;
            if (slide) slide[i] = slide_;
            prev = trig ? trig[i] : 0.0f;
        }
        prevTrigger_ = prev;
    }

private:
    // Moves to the next step; returns the gate written on the edge sample.
    float advance() {
        stepIndex_ = nextStep(stepIndex_, length_);
        const auto s = static_cast<std::size_t>(stepIndex_);
        pitch_ = pitchSteps_[s];
        accent_ = accentSteps_[s];
        slide_ = slideSteps_[s];
        const float newGate = gateSteps_[s];
        const bool retrigger = newGate == 1.0f && gateLevel_ == 1.0f && slide_ == 0.0f;
        gateLevel_ = newGate;
        return retrigger ? 0.0f : newGate;
    }

    // The decimal number at the start of `text` (blanks skipped, optional sign;
    // no digits is 0); -1 for a negative number or one beyond the steps.
    static int stepNumber(const char* text) {
        while (*text == ' ' || *text == '\t') ++text;
        bool negative = false;
        if (*text == '+' || *text == '-') negative = *text++ == '-';
        int number = 0;
        for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
            number = number * 10 + (*text - '0');
            if (number >= kMaxSteps) return -1;
        }
        return negative && number != 0 ? -1 : number;
    }

    int32_t length_ = 16;
    std::array<float, kMaxSteps> pitchSteps_{}, gateSteps_{}, accentSteps_{}, slideSteps_{};

    int32_t stepIndex_ = -1;
    float prevTrigger_ = 0.0f;
    float pitch_ = 0.0f, gateLevel_ = 0.0f, accent_ = 0.0f, slide_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_noteStepSeq(Registry& r) { registerOp<kelm::ops::NoteStepSeqOp_Rt>(r, "noteStepSeq"); }
}  // namespace tshost
