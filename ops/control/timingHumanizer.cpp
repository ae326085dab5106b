// Timing humanizer: each rising edge of "trig" comes out as a one-sample pulse
// a random time later (uniform over 0 .. "amountMs", or half-normal with that
// scale), never later than "maxDelayMs"; up to 64 pulses wait at once.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/step_sequence.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each sample, process() first queues a delay if the trigger rises, then has countDown() age the
// whole queue and report whether a pulse is due. The delay is drawn once, in samples, when its
// edge arrives, so a later change of "amountMs" or "maxDelayMs" leaves waiting pulses alone. The
// queue, the generator state and the last trigger value carry over from block to block, and
// reset() drops the waiting pulses and returns the generator to its seed.
class TimingHumanizerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"trig"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"distribution", {0, 1}}, dsp::kPositiveSeedSelector}};
    static constexpr int kMaxPending = 64;
    static constexpr double kMaxMs = 250.0;

    explicit TimingHumanizerOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        rng_.state = seed_;
    }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "amountMs") == 0) {
            dsp::setIfFinite(amountMs_, value, 0.0, kMaxMs);
        } else if (std::strcmp(name, "maxDelayMs") == 0) {
            dsp::setIfFinite(maxDelayMs_, value, 0.0, kMaxMs);
        } else if (std::strcmp(name, "distribution") == 0) {
            halfNormal_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "seed") == 0) {
            setGeneratorSeed(seed_, rng_, value);
        }
    }

    void reset() {
        rng_.state = seed_;
        prevTrigger_ = 0.0;
        pendingCount_ = 0;
    }

    void process(const float* trig, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            const double t = triggerAt(trig, i);
            // With 64 pulses waiting the edge is dropped, and drawDelay() is not called, so it
            // uses up no random number.
            if (risingEdge(prevTrigger_, t) && pendingCount_ < kMaxPending)
                pendingDelays_[static_cast<std::size_t>(pendingCount_++)] = drawDelay();
            // Counting down after queueing lets a delay of 0 fire on the sample of its own edge
            // and a delay of 3 exactly three samples later.
            out[i] = countDown() ? 1.0f : 0.0f;
            prevTrigger_ = t;
        }
    }

private:
    int32_t drawDelay() {
        if (!(amountMs_ > 0.0 && maxDelayMs_ > 0.0)) return 0;
        const double u = halfNormal_ ? std::fabs(rng_.normal()) : rng_.unipolar();
        // A half-normal draw has no fixed upper bound: with the defaults, a draw of 6 would give
        // 48 ms and is cut to 40 ms.
        const double ms = std::min(maxDelayMs_, amountMs_ * u);
        return static_cast<int32_t>(dsp::floorToInt(ms * sampleRate_ * 0.001 + 0.5, 0, dsp::kIntMax, 0));
    }

    // Removes the entries that are due and counts the others down, keeping
    // their order; true when one was due.
    bool countDown() {
        bool fired = false;
        int kept = 0;
        // Entries are packed in place: "kept" never passes k, so a write only touches a slot
        // already read. Pulses due on the same sample merge into one.
        for (int k = 0; k < pendingCount_; ++k) {
            const int32_t d = pendingDelays_[static_cast<std::size_t>(k)];
            if (d <= 0)
                fired = true;
            else
                pendingDelays_[static_cast<std::size_t>(kept++)] = d - 1;
        }
        pendingCount_ = kept;
        return fired;
    }

    const double sampleRate_;
    double amountMs_ = 8.0;
    double maxDelayMs_ = 40.0;
    bool halfNormal_ = false;
    uint32_t seed_ = 1;

    dsp::LcgRng rng_;
    double prevTrigger_ = 0.0;
    // Samples left per waiting pulse, oldest edge first; only the first pendingCount_ entries mean
    // anything.
    std::array<int32_t, kMaxPending> pendingDelays_{};
    int32_t pendingCount_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_timingHumanizer(Registry& r) {
    registerOp<kelm::ops::TimingHumanizerOp_Rt>(r, "timingHumanizer");
}
}  // namespace tshost
