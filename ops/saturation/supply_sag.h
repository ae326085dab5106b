#pragma once
// Reservoir capacitor of a rectified supply: C2 recharges through RD toward
// the unloaded voltage UN while the stage draws a current from it. With a
// draw current held for one sample, the RC step is taken exactly,
//   V <- Vinf + (V - Vinf) exp(-1 / (RD C2 fs)),  Vinf = UN - RD draw,
// which is stable for every RD C2 fs (an explicit Euler step is not once
// RD C2 fs < 0.5) and agrees with it to rounding when RD C2 fs is large.

#include <algorithm>
#include <cmath>

namespace kelm::sat {

class ReservoirSag {
public:
    void configure(double rdOhms, double c2Farads, double sampleRate) {
        rdOhms_ = rdOhms;
        decay_ = std::exp(-1.0 / (rdOhms * c2Farads * sampleRate));
    }

    // One sample with `drawAmps` leaving the capacitor; V then limited to [floorV, unloadedV].
    double step(double volts, double unloadedV, double drawAmps, double floorV) const {
        double settled = unloadedV - rdOhms_ * drawAmps;
        return std::clamp(settled + (volts - settled) * decay_, floorV, std::max(unloadedV, floorV));
    }

    // n samples with no draw.
    double recharge(double volts, double unloadedV, int n, double floorV) const {
        return std::clamp(unloadedV + (volts - unloadedV) * std::pow(decay_, n), floorV, std::max(unloadedV, floorV));
    }

private:
    double rdOhms_ = 1.0;
    double decay_ = 0.0;
};

}  // namespace kelm::sat
