/*
 * Turns each input sample into a grid voltage, finds the plate current for it and outputs the
 * swing around a stored rest point. Setters that move the rest point call recompute, which
 * refreshes iq_, vq_ and outputScale_ for process to read. Two values carry over from sample to
 * sample and block to block: the last solved current, where the next solve starts, and the grid
 * shift, which lowers the next grid voltage.
 */
#include "ops/saturation/triodeStage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"

namespace kelm::ops {

TriodeStageOp_Rt::TriodeStageOp_Rt(double sampleRate)
    : chargeFactor_(1.0 / (sampleRate * sat::kTriodeCouplingFarads)),
      leakDecay_(1.0 / (1.0 + 1.0 / (sampleRate * sat::kTriodeGridLeakOhms * sat::kTriodeCouplingFarads))) {
    recompute();
    // Must follow recompute(), because iq_ is still 0 before it.
    prevCurrent_ = iq_;
}

void TriodeStageOp_Rt::setParam(const char* name, double value) {
    // Clamping would let NaN through, so it is turned away first.
    if (!std::isfinite(value)) return;
    if (std::strcmp(name, "drive") == 0) {
        drive_ = std::clamp(value, 0.0, 20.0);
    } else if (std::strcmp(name, "bias") == 0) {
        bias_ = std::clamp(value, 0.0, 5.0);
        recompute();
    } else if (std::strcmp(name, "plateV") == 0) {
        plateV_ = std::clamp(value, 50.0, 500.0);
        recompute();
    } else if (name[0] == 'R' && name[1] == 'p' && name[2] == '\0') {
        // The value is in kilohms: 100 gives 100000 ohms. 0 selects the branches without a load.
        loadOhms_ = std::clamp(value, 0.0, 500.0) * 1000.0;
        recompute();
    } else if (std::strcmp(name, "grid") == 0) {
        grid_ = std::clamp(value, 0.0, 1.0);
    } else if (std::strcmp(name, "trim") == 0) {
        trim_ = std::clamp(value, 0.0, 4.0);
    }
}

void TriodeStageOp_Rt::reset() {
    prevCurrent_ = iq_;
    gridShift_ = 0.0;
}

double TriodeStageOp_Rt::loadLineResidual(double current, double vg) const {
    return current - sat::korenPlateCurrent(kTube, std::max(1.0, plateV_ - current * loadOhms_), vg);
}

// Needs loadOhms_ above 0, since hi divides by it; recompute and process test for a zero load
// before they call.
sat::RootResult TriodeStageOp_Rt::solveLoadLine(double vg, double guess) const {
    const double r = loadOhms_, plateV = plateV_;
    const double hi = std::max(plateV / r, sat::korenPlateCurrent(kTube, 1.0, vg));
    auto residual = [&](double current) {
        double vp = plateV - current * r;
        // Below 1 V the plate voltage is held, so Ip no longer depends on the current and the
        // slope is just 1.
        if (vp <= 1.0) return sat::ValueSlope{current - sat::korenPlateCurrent(kTube, 1.0, vg), 1.0};
        sat::KorenSlope k = sat::korenPlateCurrentSlope(kTube, vp, vg);
        // Each extra ampere lowers vp by r volts, so the -Ip term adds r * dIp/dVp to the slope.
        return sat::ValueSlope{current - k.ip, 1.0 + r * k.dIpdVp};
    };
    return sat::solveBracketed(residual, 0.0, hi, guess, kCurrentTolerance, kMaxIterations);
}

void TriodeStageOp_Rt::recompute() {
    const double vg0 = -bias_;
    if (loadOhms_ <= 0.0) {
        iq_ = sat::korenPlateCurrent(kTube, plateV_, vg0);
        vq_ = plateV_;
        outputScale_ = kTube.kg1 / 5.5;
        return;
    }
    iq_ = solveLoadLine(vg0, sat::korenPlateCurrent(kTube, plateV_, vg0)).x;
    vq_ = plateV_ - iq_ * loadOhms_;
    outputScale_ = 5.0 / plateV_;
}

void TriodeStageOp_Rt::process(const float* in, float* out, int n) {
    if (!out || n <= 0) return;
    const double drive = drive_, bias = bias_, r = loadOhms_, iq = iq_;
    const double gridCharge = grid_ * 1e-5 * chargeFactor_;
    // With 250 V and 100 kohm, outputScale_ is 0.02 and the gain -2000 at unity trim: 1 mA above
    // rest gives -2.
    const double gain = r > 0.0 ? -r * outputScale_ * trim_ : outputScale_ * trim_;
    double current = prevCurrent_, gb = gridShift_;
    for (int i = 0; i < n; ++i) {
        const double vg = dsp::inputAt(in, i) * drive - bias - gb;
        double plate;
        if (r > 0.0) {
            sat::RootResult solved = solveLoadLine(vg, current);
            stats_.add(solved.iterations);
            current = plate = solved.x;
        } else {
            plate = sat::korenPlateCurrent(kTube, plateV_, vg);
        }
        // Grid current charges the coupling capacitor on positive swings; the
        // grid leak discharges it with a 22 ms time constant.
        if (gridCharge > 0.0 && vg > -0.2)
            gb = std::min(400.0, (gb + gridCharge * std::pow(vg + 0.2, 1.5)) * leakDecay_);
        else if ((gb *= leakDecay_) < 1e-20)
            gb = 0.0;
        const double y = (plate - iq) * gain;
        out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
    }
    // A non-finite state would spoil every later block, so it falls back to rest.
    prevCurrent_ = std::isfinite(current) ? current : iq;
    gridShift_ = std::isfinite(gb) ? gb : 0.0;
}

}  // namespace kelm::ops

namespace tshost {
void ts_register_triodeStage(Registry& r) { registerOp<kelm::ops::TriodeStageOp_Rt>(r, "triodeStage"); }
}  // namespace tshost
