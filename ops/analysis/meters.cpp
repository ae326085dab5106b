// Peak and RMS meter of one channel with three preset ballistics: an instant
// attack peak hold that falls 60 dB over its release time, and the square root
// of an exponentially smoothed mean square.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ops/analysis/meter_ballistics.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class MetersOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"peak", "rms"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"standard", {0, 1, 2, 3}}}};

    // "standard" 3 takes the times set; every other unknown choice is preset 0.
    static constexpr int kCustomStandard = 3;

    explicit MetersOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "standard") == 0) {
            const int64_t choice = dsp::roundToInt(value, -1, 4, 0);
            standard_ = (choice >= 0 && choice <= kCustomStandard) ? static_cast<int>(choice) : 0;
            if (standard_ != kCustomStandard) lastPreset_ = standard_;
        } else if (std::strcmp(name, "peakReleaseMs") == 0) {
            peakReleaseMs_ = value;
        } else if (std::strcmp(name, "rmsWindowMs") == 0) {
            rmsWindowMs_ = value;
        } else {
            return;
        }
        recompute();
    }

    void reset() {
        heldPeak_ = 0.0;
        meanSquare_ = 0.0;
    }

    void process(const float* in, float* peak, float* rms, int n) {
        if (!peak && !rms) return;
        if (!in) {
            if (peak) std::fill_n(peak, std::max(n, 0), 0.0f);
            if (rms) std::fill_n(rms, std::max(n, 0), 0.0f);
            return;
        }
        double h = heldPeak_, m = meanSquare_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            m = dsp::smoothPower(m, x * x, rmsPole_, 1.0 - rmsPole_);
            h = dsp::holdPeak(h, x, peakRelease_);
            if (peak) peak[i] = static_cast<float>(h);
            if (rms) rms[i] = static_cast<float>(std::sqrt(m));
        }
        dsp::clearIfNotFinite(h, m);
        heldPeak_ = h;
        meanSquare_ = m;
    }

private:
    struct Preset {
        double peakReleaseMs, rmsWindowMs;
    };
    // Preset 0 doubles as the defaults.
    static constexpr Preset kPresets[3] = {{1700.0, 300.0}, {1700.0, 10.0}, {3000.0, 300.0}};

    // A preset standard gives both times; the custom one, which a meter
    // without a standard also has, gives the times set and, for a time not
    // set, the last preset's. So a document giving a standard and times sounds
    // the same in either order, and a standard chosen later still applies.
    void recompute() {
        const bool preset = standard_ != kCustomStandard;
        const Preset& base = kPresets[preset ? standard_ : lastPreset_];
        peakRelease_ = dsp::peakReleaseFactor(preset ? base.peakReleaseMs : peakReleaseMs_.value_or(base.peakReleaseMs),
                                              sampleRate_);
        rmsPole_ = dsp::meterWindowFactor(preset ? base.rmsWindowMs : rmsWindowMs_.value_or(base.rmsWindowMs),
                                          sampleRate_);
    }

    const double sampleRate_;
    int standard_ = kCustomStandard;  // until a standard is chosen, the times set rule
    int lastPreset_ = 0;
    std::optional<double> peakReleaseMs_;  // as set; none until set
    std::optional<double> rmsWindowMs_;
    double peakRelease_ = 0.0;
    double rmsPole_ = 0.0;
    double heldPeak_ = 0.0;
    double meanSquare_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_meters(Registry& r) { registerOp<kelm::ops::MetersOp_Rt>(r, "meters"); }
}  // namespace tshost
