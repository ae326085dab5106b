// Round-robin choice: an index that cycles through "count" choices, or is drawn
// at random from them, on each trigger; "norm" spreads it over 0 .. 1.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class RoundRobinOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"trigger", "reset"};
    static constexpr tshost::PortNames<2> kOutputs{"index", "norm"};
    static constexpr int32_t kMaxCount = 256;

    explicit RoundRobinOp_Rt(double /*sampleRate*/) { rng_.state = seed_; }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "count") == 0) {
            count_ = static_cast<int32_t>(dsp::floorToInt(value, 1, kMaxCount, 1));
            if (stepIndex_ >= count_) stepIndex_ = currentIndex_ = count_ - 1;
        } else if (std::strcmp(name, "mode") == 0) {
            randomMode_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "seed") == 0) {
            setGeneratorSeed(seed_, rng_, value);
        }
    }

    void reset() {
        rng_.state = seed_;
        stepIndex_ = -1;
        currentIndex_ = 0;
        prevTrigger_ = prevReset_ = 0.0;
    }

    // Note start: one advance; a trigger input still high on the next sample
    // then counts as a further edge.
    void trigger() {
        prevTrigger_ = 0.0;
        advance();
    }

    void process(const float* trig, const float* resetIn, float* index, float* norm, int n) {
        if (!index && !norm) return;
        const double normScale = count_ > 1 ? 1.0 / (count_ - 1) : 0.0;
        for (int i = 0; i < n; ++i) {
            const double t = triggerAt(trig, i);
            const double r = triggerAt(resetIn, i);
            if (risingEdge(prevReset_, r)) {
                stepIndex_ = -1;
                currentIndex_ = 0;
            }
            if (risingEdge(prevTrigger_, t)) advance();
            if (index) index[i] = static_cast<float>(currentIndex_);
            if (norm) norm[i] = static_cast<float>(currentIndex_ * normScale);
            prevTrigger_ = t;
            prevReset_ = r;
        }
    }

private:
    void advance() {
        if (randomMode_) {
            currentIndex_ = static_cast<int32_t>(dsp::floorToInt(rng_.unipolar() * count_, 0, count_ - 1, 0));
        } else {
            currentIndex_ = nextStep(stepIndex_, count_);
        }
        stepIndex_ = currentIndex_;
    }

    int32_t count_ = 4;
    bool randomMode_ = false;
    uint32_t seed_ = 1;

    dsp::LcgRng rng_;
    int32_t stepIndex_ = -1;
    int32_t currentIndex_ = 0;
    double prevTrigger_ = 0.0;
    double prevReset_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_roundRobin(Registry& r) { registerOp<kelm::ops::RoundRobinOp_Rt>(r, "roundRobin"); }
}  // namespace tshost
