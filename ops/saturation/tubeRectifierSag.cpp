// Power-supply sag of a tube rectifier: the reservoir capacitor law of the
// solid-state model with a softer supply, a heater warm-up that fades the
// stage in after creation or reset, and a glided output trim.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "ops/saturation/supply_sag.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// The rectified input, scaled by drawScale and the warm-up level, loads the supply voltage volts_,
// and the ratio of that voltage to its nominal value sets the gain. volts_ and warmup_ carry over
// between blocks and keep advancing when no input is connected.
class TubeRectifierSagOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kFloorV = 0.0;

    explicit TubeRectifierSagOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)), trimCoeff_(dsp::onePoleCoeff(0.02, sampleRate_)) {
        supply_.configure(sampleRate_);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        // supply_ is offered each name first; the names below are tested when it returns false.
        if (supply_.setParam(name, value, sampleRate_)) return;
        if (std::strcmp(name, "sagAmount") == 0) {
            sagAmount_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "heaterSec") == 0) {
            heaterSec_ = std::clamp(value, 0.0, 60.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trim_.target = dsp::dbToGain(std::clamp(value, -48.0, 48.0));
        }
    }

    void reset() {
        volts_ = supply_.un;
        warmup_ = 0;
        trim_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        // Recomputed per block, so a new heater time rescales a running warm-up: 24000 samples at
        // 48 kHz are half of 1 s but a quarter of 2 s.
        const double warmupSamples = sampleRate_ * heaterSec_;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            // Silence draws nothing, so the whole block is recharged in one call; a negative n
            // counts as 0.
            volts_ = supply_.sag.recharge(volts_, supply_.un, std::max(n, 0), kFloorV);
            if (warmupSamples > 0.0)
                for (int i = 0; i < n && double(warmup_) < warmupSamples; ++i) ++warmup_;
            return;
        }
        const double un = supply_.un, invUn = 1.0 / un;
        double v = volts_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double trim = trim_.step(trimCoeff_);
            double heat = 1.0;
            if (warmupSamples > 0.0 && double(warmup_) < warmupSamples) {
                // Rises linearly from 0: after 12000 of 48000 samples it is 0.25.
                heat = double(warmup_) / warmupSamples;
                ++warmup_;
            }
            // A cold heater reduces the draw as well as the output below.
            v = supply_.sag.step(v, un, std::fabs(x) * supply_.drawScale * heat, kFloorV);
            // With 405 V of a nominal 450 V and sagAmount 0.5, the gain is 1 - 0.5 * 0.1 = 0.95.
            double gain = 1.0 - sagAmount_ * (1.0 - v * invUn);
            double y = gain * x * heat * trim;
            out[i] = std::isfinite(y) ? static_cast<float>(dsp::flushDenormal(y)) : 0.0f;
        }
        // A non-finite voltage would carry into the next block, so it returns to nominal.
        volts_ = std::isfinite(v) ? v : un;
    }

private:
    const double sampleRate_;
    // Must stay declared after sampleRate_, which its initialiser reads.
    const double trimCoeff_;
    // parameters
    sat::SupplyCircuit supply_{3000.0, 5e-5, 450.0, 0.1};
    double sagAmount_ = 0.5;
    double heaterSec_ = 0.0;
    sat::Smoothed<double> trim_{1.0};
    // state
    double volts_ = 450.0;
    int64_t warmup_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tubeRectifierSag(Registry& r) {
    registerOp<kelm::ops::TubeRectifierSagOp_Rt>(r, "tubeRectifierSag");
}
}  // namespace tshost
