#pragma once
// Parabolic grain window 4 (i/L)(1 - i/L), i = 0..L-1, by a second-order
// recurrence (one add per step for the value and one for its slope), as the
// granular ops shape their grains.

namespace kelm::dsp {

struct ParabolicWindow {
    double value = 0.0, step = 0.0, stepChange = 0.0;

    void start(int length) {
        const double inv = 1.0 / length;
        value = 0.0;
        step = 4.0 * (inv - inv * inv);
        stepChange = -8.0 * inv * inv;
    }
    // Returns the current value and moves to the next.
    double next() {
        const double v = value;
        value += step;
        step += stepChange;
        return v;
    }
};

}  // namespace kelm::dsp
