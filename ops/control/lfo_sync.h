#pragma once
// Rate, start phase and tempo sync shared by "lfoSH" and "lfoSine": a free
// rate in Hz, or bpm / 60 x a note division when synced.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/tempo_divisions.h"

namespace kelm::ops {

struct LfoSyncParams {
    double rateHz = 1.0;
    double depth = 1.0;
    double startPhase = 0.0;
    bool tempoSync = false;
    int division = 1;
    bool retrigger = true;
    double bpm = 120.0;

    // Takes the shared parameters (non-finite values dropped); returns false for
    // other names. A new start phase is written to `phase` as well.
    bool set(const char* name, double value, double& phase) {
        if (std::strcmp(name, "rateHz") == 0) {
            dsp::setIfFinite(rateHz, value, 0.01, 50.0);
        } else if (std::strcmp(name, "depth") == 0) {
            dsp::setIfFinite(depth, value, 0.0, 1.0);
        } else if (std::strcmp(name, "phase") == 0) {
            if (!std::isfinite(value)) return true;
            const double wrapped = dsp::wrapPhase(std::clamp(value, -1e9, 1e9));
            if (std::fabs(wrapped - startPhase) > 1e-15) startPhase = phase = wrapped;
        } else if (std::strcmp(name, "tempoSync") == 0) {
            if (std::isfinite(value)) tempoSync = dsp::switchOn(value);
        } else if (std::strcmp(name, "division") == 0) {
            if (std::isfinite(value)) division = static_cast<int>(dsp::roundToInt(value, 0, 9, 1));
        } else if (std::strcmp(name, "retrigger") == 0) {
            if (std::isfinite(value)) retrigger = dsp::switchOn(value);
        } else if (std::strcmp(name, "bpm") == 0) {
            dsp::setIfFinite(bpm, value, 20.0, 300.0);
        } else {
            return false;
        }
        return true;
    }

    double rate() const {
        return tempoSync ? bpm / 60.0 * kTempoDivisions[static_cast<std::size_t>(division)] : rateHz;
    }
};

}  // namespace kelm::ops
