#pragma once
// A control that follows its target one sample at a time through a one-pole:
// value += (target - value) c, c = 1 - exp(-1 / (T fs)); reset snaps it.

namespace kelm::sat {

template <class T>
struct Smoothed {
    T target;
    T value;

    explicit Smoothed(T initial = T(0)) : target(initial), value(initial) {}
    T step(T coeff) { return value += (target - value) * coeff; }
    void snap() { value = target; }
};

}  // namespace kelm::sat
