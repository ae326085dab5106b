// RMS of one channel over an exponential window of "window" ms. An
// unconnected input lets the mean square decay.

#include <cmath>
#include <cstring>

#include "ops/analysis/meter_ballistics.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class RmsOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"rms"};

    explicit RmsOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        pole_ = dsp::meterWindowFactor(windowMs_, sampleRate_);
    }

    // A NaN window is ignored; infinities clamp like any other value.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "window") != 0 || std::isnan(value)) return;
        windowMs_ = value;
        pole_ = dsp::meterWindowFactor(windowMs_, sampleRate_);
    }

    void reset() { meanSquare_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double m = meanSquare_;
        const double gain = 1.0 - pole_;
        for (int i = 0; i < n; ++i) {
            const double x = in ? in[i] : 0.0;
            m = dsp::smoothPower(m, x * x, pole_, gain);
            out[i] = static_cast<float>(m > 0.0 ? std::sqrt(m) : 0.0);
        }
        dsp::clearIfNotFinite(m);
        meanSquare_ = m;
    }

private:
    const double sampleRate_;
    double windowMs_ = 300.0;
    double pole_ = 0.0;
    double meanSquare_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_rms(Registry& r) { registerOp<kelm::ops::RmsOp_Rt>(r, "rms"); }
}  // namespace tshost
