#pragma once
// Reservoir capacitor of a rectified supply: C2 recharges through RD toward
// the unloaded voltage UN while the stage draws a current from it. With a
// draw current held for one sample, the RC step is taken exactly,
//   V <- Vinf + (V - Vinf) exp(-1 / (RD C2 fs)),  Vinf = UN - RD draw,
// which is stable for every RD C2 fs (an explicit Euler step is not once
// RD C2 fs < 0.5) and agrees with it to rounding when RD C2 fs is large.

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The supply's circuit as parameters, screened alike by every supply-sag op:
// RD and C2 (which retune the reservoir), UN and drawScale.
struct SupplyCircuit {
    double rd;
    double c2;
    double un;
    double drawScale;
    ReservoirSag sag;

    SupplyCircuit(double rdOhms, double c2Farads, double unloadedV, double draw)
        : rd(rdOhms), c2(c2Farads), un(unloadedV), drawScale(draw) {}

    void configure(double sampleRate) { sag.configure(rd, c2, sampleRate); }

    // Takes a finite value for one of the circuit's parameters; false for any other name.
    bool setParam(const char* name, double value, double sampleRate) {
        if (name[0] == 'R' && name[1] == 'D' && name[2] == '\0') {
            rd = std::clamp(value, 1.0, 100000.0);
            configure(sampleRate);
        } else if (name[0] == 'C' && name[1] == '2' && name[2] == '\0') {
            c2 = std::clamp(value, 1e-9, 0.01);
            configure(sampleRate);
        } else if (name[0] == 'U' && name[1] == 'N' && name[2] == '\0') {
            un = std::clamp(value, 10.0, 1000.0);
        } else if (std::strcmp(name, "drawScale") == 0) {
            drawScale = std::clamp(value, 0.0, 10.0);
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace kelm::sat
