#pragma once
// Measurements shared by the reverb and widener tests.

#include <cmath>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace tstest {

struct Stereo {
    Signal left, right;
};

inline Stereo renderStereo(OpDriver& op, int frames, const float* l, const float* r) {
    auto outs = op.renderAll(frames, {l, r});
    return {outs[0], outs[1]};
}

// Time for the energy decay curve (Schroeder backward integration) to fall
// from -5 to -25 dB, times three: the 60 dB decay time in seconds.
inline double decayTimeSeconds(const Signal& x, double rate) {
    std::vector<double> edc(x.size() + 1, 0.0);
    for (std::size_t i = x.size(); i-- > 0;) edc[i] = edc[i + 1] + static_cast<double>(x[i]) * x[i];
    auto crossing = [&](double db) {
        const double level = edc[0] * std::pow(10.0, db / 10.0);
        std::size_t i = 0;
        while (i < x.size() && edc[i] > level) ++i;
        return static_cast<double>(i);
    };
    return (crossing(-25.0) - crossing(-5.0)) * 3.0 / rate;
}

}  // namespace tstest
