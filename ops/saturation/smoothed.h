#pragma once
// A control that follows its target one sample at a time through a one-pole:
// value += (target - value) c, c = 1 - exp(-1 / (T fs)); reset snaps it.

#include <cmath>
#include <type_traits>

namespace kelm::sat {

template <class T>
struct Smoothed {
    T target;
    T value;

    // In floating point the one-pole stalls a few hundred ulps short of its
    // target ((target - value) c rounds to nothing); within this share of the
    // target it is snapped (1e-9 in double, 1e-4 = -80 dB in float).
    static constexpr T kSettleShare = std::is_same_v<T, float> ? T(1e-4) : T(1e-9);

    explicit Smoothed(T initial = T(0)) : target(initial), value(initial) {}
    T step(T coeff) { return value += (target - value) * coeff; }
    void snap() { value = target; }
    bool settled() const { return value == target; }
    // Called once per block, so a settled control can take the constant path.
    void settle() {
        if (std::fabs(target - value) <= kSettleShare * (T(1) + std::fabs(target))) value = target;
    }
};

}  // namespace kelm::sat
