// Germanium buffer: an asymmetric soft knee, tanh with knee 1.4 on the
// negative half and 1.4/sqrt(siKnee/geKnee) on the positive half (so the
// positive half saturates earlier), a DC blocker and an equal-power mix.
// Parameters are stored as sent and cleaned per block; a non-finite drive
// reads as 6 dB. The blocker state carries over a reset, as in the circuit.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/stored_params.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GermaniumBufferOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit GermaniumBufferOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "drive") == 0)
            driveDb_ = value;
        else if (std::strcmp(name, "geKnee") == 0)
            geKnee_ = value;
        else if (std::strcmp(name, "siKnee") == 0)
            siKnee_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double drive = dsp::dbToGain(std::clamp(sat::finiteOr(driveDb_, 6.0), 0.0, 36.0));
        double ge = std::clamp(sat::finiteOr(geKnee_, 0.25), 0.1, 0.5);
        double si = std::clamp(sat::finiteOr(siKnee_, 0.7), 0.4, 1.0);
        auto mix = dsp::equalPowerMix(std::clamp(sat::finiteOr(mix_, 1.0), 0.0, 1.0));
        double outGain = dsp::dbToGain(std::clamp(sat::finiteOr(outputDb_, 0.0), -12.0, 12.0));
        double ratio = si / ge;
        double positiveKnee = ratio > 1.0 ? 1.4 / std::sqrt(ratio) : 1.4;
        double u = shapedPrev_, v = blocked_;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            double e = drive * x;
            double a = (e >= 0.0 ? positiveKnee * std::tanh(e / positiveKnee) : 1.4 * std::tanh(e / 1.4)) / 1.4;
            v = 0.9995 * v + (a - u);
            u = a;
            out[i] = static_cast<float>(dsp::flushDenormal((x * mix.dry + v * mix.wet) * outGain));
        }
        // A non-finite input would stick in the blocker: it restarts from 0.
        bool finite = std::isfinite(u) && std::isfinite(v);
        shapedPrev_ = finite ? u : 0.0;
        blocked_ = finite ? v : 0.0;
    }

private:
    // Raw values as sent.
    double driveDb_ = 0.0;
    double geKnee_ = 0.25;
    double siKnee_ = 0.7;
    double mix_ = 1.0;
    double outputDb_ = 0.0;
    // Signal state, kept across reset.
    double shapedPrev_ = 0.0;  // u
    double blocked_ = 0.0;     // v
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_germaniumBuffer(Registry& r) { registerOp<kelm::ops::GermaniumBufferOp_Rt>(r, "germaniumBuffer"); }
}  // namespace tshost
