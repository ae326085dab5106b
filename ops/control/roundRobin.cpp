// Round-robin choice: an index that cycles through "count" choices, or is drawn
// at random from them, on each trigger; "norm" spreads it over 0 .. 1.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns rising edges on "trigger" into moves of a Cursor, which holds the generator, the last step
// and the index shown. process() works on a copy of the cursor and stores it back with the last
// trigger levels, so edges are found across block borders too. trigger() makes the same move
// outside a block. The "reset" input rewinds the index only, whereas the reset() method also
// restarts the random sequence from the seed.
class RoundRobinOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"trigger", "reset"};
    static constexpr tshost::PortNames<2> kOutputs{"index", "norm"};
    static constexpr int32_t kMaxCount = 256;
    static constexpr tshost::SelectorParams<3> kSelectorParams{
        {{"mode", {0, 1}}, {"count", tshost::WholeNumbers{1, kMaxCount}}, dsp::kPositiveSeedSelector}};

    explicit RoundRobinOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "count") == 0) {
            count_ = static_cast<int32_t>(dsp::floorToInt(value, 1, kMaxCount, 1));
            // Pulls a step beyond a reduced count back to the last choice: at index 6 with count
            // set to 4, the index becomes 3 and the next step in cycle mode is 0.
            if (cursor_.stepIndex >= count_) cursor_.stepIndex = cursor_.currentIndex = count_ - 1;
        } else if (std::strcmp(name, "mode") == 0) {
            randomMode_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "seed") == 0) {
            setGeneratorSeed(seed_, cursor_.rng, value);
        }
    }

    void reset() {
        cursor_.rng.state = seed_;
        cursor_.restart();
        prevTrigger_ = prevReset_ = 0.0;
    }

    // Note start: one advance; a trigger input still high on the next sample
    // then counts as a further edge.
    void trigger() {
        prevTrigger_ = 0.0;
        cursor_.advance(randomMode_, count_);
    }

    void process(const float* trig, const float* resetIn, float* index, float* norm, int n) {
        if (!index && !norm) return;
        // With 4 choices index 2 gives 2/3; a single choice gives 0 and avoids dividing by 0.
        const double normScale = count_ > 1 ? 1.0 / (count_ - 1) : 0.0;
        Cursor cursor = cursor_;  // a local copy: the outputs cannot alias it
        double prevTrigger = prevTrigger_, prevReset = prevReset_;
        for (int i = 0; i < n; ++i) {
            const double t = triggerAt(trig, i);
            const double r = triggerAt(resetIn, i);
            // Reset goes first, so when both edges fall on one sample the cycle lands on index 0
            // instead of being rewound after the advance.
            if (risingEdge(prevReset, r)) cursor.restart();
            if (risingEdge(prevTrigger, t)) cursor.advance(randomMode_, count_);
            if (index) index[i] = static_cast<float>(cursor.currentIndex);
            if (norm) norm[i] = static_cast<float>(cursor.currentIndex * normScale);
            prevTrigger = t;
            prevReset = r;
        }
        cursor_ = cursor;
        prevTrigger_ = prevTrigger;
        prevReset_ = prevReset;
    }

private:
    struct Cursor {
        dsp::LcgRng rng{1};
        // -1 means not started, so the first advance of the cycle yields 0, the index already
        // shown.
        int32_t stepIndex = -1;
        int32_t currentIndex = 0;

        void restart() {
            stepIndex = -1;
            currentIndex = 0;
        }
        void advance(bool random, int32_t count) {
            // The limit to count - 1 keeps the draw a valid choice; the same index may come up
            // twice running.
            currentIndex = random ? static_cast<int32_t>(dsp::floorToInt(rng.unipolar() * count, 0, count - 1, 0))
                                  : nextStep(stepIndex, count);
            // Stored for random draws as well, so a switch to cycle mode goes on from the last
            // draw.
            stepIndex = currentIndex;
        }
    };

    int32_t count_ = 4;
    bool randomMode_ = false;
    // Equals the generator's start state in Cursor, so a new object and one after reset() draw the
    // same sequence.
    uint32_t seed_ = 1;

    Cursor cursor_;
    double prevTrigger_ = 0.0;
    double prevReset_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_roundRobin(Registry& r) { registerOp<kelm::ops::RoundRobinOp_Rt>(r, "roundRobin"); }
}  // namespace tshost
