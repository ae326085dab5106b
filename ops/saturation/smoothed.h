#pragma once
// A control that follows its target one sample at a time through a one-pole:
// value += (target - value) c, c = 1 - exp(-1 / (T fs)); reset snaps it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ops/common/helpers.h"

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
    // One step, then the value lands on the target once within `snapWithin` of it.
    T stepSnapping(T coeff, T snapWithin) {
        value += (target - value) * coeff;
        if (std::fabs(target - value) < snapWithin) value = target;
        return value;
    }
    void snap() { value = target; }
    bool settled() const { return value == target; }
    // Called once per block, so a settled control can take the constant path.
    void settle() {
        if (std::fabs(target - value) <= kSettleShare * (T(1) + std::fabs(target))) value = target;
    }
};

// The linear dry/wet "mix" (0 .. 1) and the "output" gain (-24 .. +24 dB) of
// the companding, sampler and thermal shapers; each op glides them at its own pace.
struct MixAndOutput {
    Smoothed<double> mix{1.0};
    Smoothed<double> output{1.0};

    // Takes a finite value for "mix" or "output"; ignores any other name.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "mix") == 0)
            mix.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "output") == 0)
            output.target = dsp::dbToGain(std::clamp(value, -24.0, 24.0));
    }

    void snap() {
        mix.snap();
        output.snap();
    }
};

}  // namespace kelm::sat
