#pragma once
// First-order all-pass stage of the phasers: y = s - a x; s = x + a y, so
// H(z) = (z^-1 - a) / (1 - a z^-1). A chain feeds each stage's y to the next.

#include <array>
#include <cmath>
#include <cstddef>

namespace kelm::ops {

// Runs x through `stages` stages with one coefficient; `State` sets the
// precision in which the stage states are kept.
template <class State>
inline double allpassChain(State* states, int stages, double a, double x) {
    for (int i = 0; i < stages; ++i) {
        const double y = states[i] - a * x;
        states[i] = static_cast<State>(x + a * y);
        x = y;
    }
    return x;
}

// One channel of a phaser: its stage states and the feedback it carries.
template <class State, std::size_t Stages>
struct AllpassChannel {
    std::array<State, Stages> stages{};
    double fbState = 0.0;

    // End of a block: values below 1e-30 become 0; a non-finite value clears
    // the channel.
    void settle() {
        bool finite = std::isfinite(fbState);
        for (State& s : stages) {
            if (!std::isfinite(s)) finite = false;
            if (std::fabs(s) < State(1e-30)) s = State(0);
        }
        if (std::fabs(fbState) < 1e-30) fbState = 0.0;
        if (!finite) *this = AllpassChannel{};
    }
};

}  // namespace kelm::ops
