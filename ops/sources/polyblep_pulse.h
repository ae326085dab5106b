#pragma once
// Band-limited pulse shared by the virtual-analog oscillators.

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Pulse at phase t (cycles) that is +1 below width and -1 above, with polyBLEP
// corrections at the rising edge (t = 0) and the falling edge (t = width).
inline double polyBlepPulse(double t, double dt, double width) {
    double sinceFall = t - width;
    if (sinceFall < 0.0) sinceFall += 1.0;
    return (t < width ? 1.0 : -1.0) + polyBlepResidual(t, dt) - polyBlepResidual(sinceFall, dt);
}

}  // namespace kelm::dsp
