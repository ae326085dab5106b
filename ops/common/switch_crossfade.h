#pragma once
// The crossfade of a selector switch: a filter's mode, a circuit's component
// set. The settings of such a selector do not share their state: switched
// under a running recursion, what one setting left in the state drives the
// other's coefficients, a burst that grows with the new recursion's gain.
// Instead the op keeps two slots, each a setting with its own coefficients
// and state. On a switch the slot being left runs on beside the slot entering,
// which starts from rest, and the output crossfades linearly from the one to
// the other.
//
// A switch back to the setting being left turns the fade round where it
// stands; a switch to a third setting waits for the fade to end and then fades
// on to the latest one. Every output sample is thus a blend of two filters that
// each run as they would alone. Fade positions count samples and a fade that
// ends inside a block hands over at that sample, so the sound depends neither
// on the block size nor on the order of the writes before a block.

#include <algorithm>
#include <cstdint>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Long enough to hide the step from one setting's output to another's; short
// enough to follow a switch at once (the runtime hands a selector to its op
// whole, at the block it is written before).
inline constexpr double kSwitchFadeSeconds = 0.02;

// A stretch of fade: slot `from` leaving, slot `to` entering.
struct FadeStretch {
    int from;
    int to;
    int done;  // fade samples before the stretch
    double perSample;

    // The gain of `to` at sample i of the stretch; `from` takes 1 minus it.
    double gain(int i) const { return static_cast<double>(done + 1 + i) * perSample; }
};

class SwitchCrossfade {
public:
    SwitchCrossfade(double sampleRate, int value)
        : length_(static_cast<int>(roundToInt(kSwitchFadeSeconds * sampleRate, 1, kMaxLength, 1))),
          perSample_(1.0 / length_),
          done_(length_),
          wanted_(value),
          values_{value, value} {}

    void select(int value) { wanted_ = value; }
    int wanted() const { return wanted_; }
    // The slot that plays alone, or that a fade enters.
    int live() const { return live_; }
    int value(int slot) const { return values_[slot]; }
    bool fading() const { return done_ < length_; }
    bool audible(int slot) const { return slot == live_ || fading(); }
    // Ends any fade: the live slot takes the wanted setting and plays alone.
    void snap() {
        values_[live_] = wanted_;
        done_ = length_;
    }

    // Renders n samples in stretches: alone(slot, first, count) where one slot
    // plays, blend(stretch, first, count) where two do. Before a fade toward
    // the wanted setting, enter(slot, from) readies that slot (coefficients
    // for the wanted setting, every state value at 0, inputs included: a
    // state that holds the past inputs but not the outputs that go with them
    // bursts as well) and returns whether there is anything to fade from:
    // false when `from` is at rest too, and the slot then plays at once.
    template <class Enter, class Alone, class Blend>
    void run(int n, Enter&& enter, Alone&& alone, Blend&& blend) {
        if (fading() && wanted_ == values_[1 - live_]) {
            live_ = 1 - live_;
            done_ = length_ - done_;
        }
        for (int first = 0; first < n;) {
            if (!fading() && values_[live_] != wanted_) {
                const int to = 1 - live_;
                values_[to] = wanted_;
                done_ = enter(to, live_) ? 0 : length_;
                live_ = to;
            }
            if (fading()) {
                const int count = std::min(n - first, length_ - done_);
                blend(FadeStretch{1 - live_, live_, done_, perSample_}, first, count);
                done_ += count;
                first += count;
            } else {
                alone(live_, first, n - first);
                first = n;
            }
        }
    }

private:
    static constexpr int64_t kMaxLength = int64_t{1} << 24;

    const int length_;  // samples
    const double perSample_;
    int done_;  // samples of the current fade played; length_ when none runs
    int wanted_;
    int values_[2];
    int live_ = 0;
};

}  // namespace kelm::dsp
